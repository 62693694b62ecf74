/*
 * Tries each read or write at once and turns to the async operation only on would_block. Both
 * functions report to the caller's Pacer: a finish without waiting counts as a step, and a wait
 * clears the count, since other tasks get their turn during it.
 */
#include "net/conn_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace net {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// About half a megabyte of 32 KiB pieces between two turns of the others.
constexpr int kStreak = 16;

}  // namespace

asio::awaitable<void> Pacer::step() {
    // Steps 1 to 15 return at once; the 16th clears the count and queues the coroutine behind
    // handlers already waiting.
    if (++streak_ < kStreak) co_return;
    streak_ = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<IoResult> read_some(Conn& conn, asio::mutable_buffer buffer, Pacer& pacer) {
    error_code ec;
    const std::size_t n = conn.try_read_some(buffer, ec);
    if (ec != asio::error::would_block) {
        co_await pacer.step();
        co_return IoResult{ec, n};
    }
    pacer.waited();
    auto [aec, m] = co_await conn.async_read_some(buffer, kAwait);
    co_return IoResult{aec, m};
}

asio::awaitable<IoResult> write_all(Conn& conn, asio::const_buffer buffer, Pacer& pacer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        error_code ec;
        const std::size_t n = conn.try_write_some(buffer + done, ec);
        if (ec == asio::error::would_block) {
            pacer.waited();
            auto [wec, m] = co_await asio::async_write(conn, buffer + done, kAwait);
            // m covers the async part alone: 100 bytes sent at once and 50 later give 150.
            co_return IoResult{wec, done + m};
        }
        if (ec) co_return IoResult{ec, done};
        done += n;
    }
    co_await pacer.step();
    co_return IoResult{{}, done};
}

}  // namespace net
