#include "http/client/transport_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;

}  // namespace

PersistConn::PersistConn(net::Conn c, std::string k)
    : conn(std::move(c)), key(std::move(k)), wake_(conn.get_executor()) {
    // Reads are sized by the buffer's free capacity: without room from the
    // start, a body would come in pieces of a few hundred bytes.
    buffer.reserve(64 * 1024);
}

PersistConn::~PersistConn() { conn.close(); }

void PersistConn::start_watch(std::weak_ptr<IdlePool> pool) {
    watching_ = true;
    asio::co_spawn(conn.get_executor(), watch(shared_from_this(), std::move(pool)), asio::detached);
}

asio::awaitable<void> PersistConn::watch(std::shared_ptr<PersistConn> self, std::weak_ptr<IdlePool> pool) {
    auto [ec, n] = co_await self->conn.async_read_some(self->buffer.prepare(kReadSize), kAwait);
    self->buffer.commit(n);
    self->watching_ = false;
    self->watch_error_ = ec;
    if (self->idle_) {
        // Nobody asked for this connection: it was closed, failed, or the
        // origin sent bytes no request asked for. Either way it is done.
        self->idle_ = false;
        self->conn.close();
        if (auto p = pool.lock()) p->remove(self.get());
        co_return;
    }
    self->wake_.cancel();
}

asio::awaitable<error_code> PersistConn::wait_watch() {
    while (watching_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kAwait);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
    }
    co_return watch_error_;
}

IdlePool::~IdlePool() {
    for (auto& [key, conns] : idle_) {
        for (auto& pc : conns) {
            pc->idle_ = false;
            pc->conn.close();
        }
    }
}

std::shared_ptr<PersistConn> IdlePool::take(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto pc = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    pc->idle_ = false;
    return pc;
}

void IdlePool::put(std::shared_ptr<PersistConn> pc) {
    auto& conns = idle_[pc->key];
    if (conns.size() >= kMaxIdlePerOrigin) {
        pc->conn.close();
        return;
    }
    pc->idle_ = true;
    pc->start_watch(weak_from_this());
    conns.push_back(std::move(pc));
}

std::size_t IdlePool::idle_count(const std::string& key) const {
    auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
}

void IdlePool::remove(PersistConn* pc) {
    auto it = idle_.find(pc->key);
    if (it == idle_.end()) return;
    auto& conns = it->second;
    conns.erase(std::remove_if(conns.begin(), conns.end(), [pc](const auto& p) { return p.get() == pc; }),
                conns.end());
    if (conns.empty()) idle_.erase(it);
}

}  // namespace http
