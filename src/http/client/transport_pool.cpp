#include "http/client/transport_pool.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;
namespace {

constexpr std::size_t kReadSize = 16 * 1024;

}  // namespace

PersistConn::PersistConn(net::Conn c, std::string k) : conn(std::move(c)), key(std::move(k)) {
    // Reads are sized by the buffer's free capacity: without room from the
    // start, a body would come in pieces of a few hundred bytes.
    buffer.reserve(64 * 1024);
}

PersistConn::~PersistConn() { conn.close(); }

void PersistConn::start_watch(std::weak_ptr<IdlePool> pool) {
    watching_ = true;
    conn.async_read_some(buffer.prepare(kReadSize),
                         [self = shared_from_this(), pool = std::move(pool)](error_code ec, std::size_t n) {
                             self->watched(ec, n, pool);
                         });
}

void PersistConn::watched(error_code ec, std::size_t n, const std::weak_ptr<IdlePool>& pool) {
    buffer.commit(n);
    watching_ = false;
    watch_error_ = ec;
    if (idle_) {
        // Nobody asked for this connection: it was closed, failed, or the
        // origin sent bytes no request asked for. Either way it is done.
        idle_ = false;
        conn.close();
        if (auto p = pool.lock()) p->remove(this);
        return;
    }
    if (waiter_) {
        auto resume = std::move(*waiter_);
        waiter_.reset();
        std::move(resume)();
    }
}

asio::awaitable<error_code> PersistConn::wait_watch() {
    if (watching_) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) { waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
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

void release_conn(std::shared_ptr<PersistConn> pc, IdlePool* pool, bool reusable) {
    // Bytes behind the response were not asked for: the connection is out of
    // step with the origin.
    if (reusable && pool != nullptr && pc->buffer.size() == 0) {
        pool->put(std::move(pc));
    } else {
        pc->conn.close();
    }
}

}  // namespace http
