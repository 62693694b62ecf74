#pragma once
// Relaying without a round through the event loop for every piece: a read or
// write that can finish at once does, and only one that would block waits.
// Each wait costs an epoll call and a pass through the handler queue, which
// on a busy stream is most of the CPU spent per byte.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <utility>

#include "net/conn.hpp"

namespace net {

using IoResult = std::pair<error_code, std::size_t>;

// Counts the steps a task finished at once and, after a run of them, lets
// the other tasks go first: a stream that never has to wait must not starve
// the rest.
class Pacer {
public:
    boost::asio::awaitable<void> step();
    void waited() { streak_ = 0; }

private:
    int streak_ = 0;
};

// Some bytes, end of file or an error, as async_read_some gives them.
boost::asio::awaitable<IoResult> read_some(Conn& conn, asio::mutable_buffer buffer, Pacer& pacer);
// All of buffer, or an error with the count written before it.
boost::asio::awaitable<IoResult> write_all(Conn& conn, asio::const_buffer buffer, Pacer& pacer);

// All of buffers to a socket in non-blocking mode: one gathering send first,
// a wait only for what did not fit.
template <class ConstBuffers>
boost::asio::awaitable<IoResult> write_all(asio::ip::tcp::socket& socket, const ConstBuffers& buffers, Pacer& pacer) {
    error_code ec;
    std::size_t n = socket.write_some(buffers, ec);
    if (ec == asio::error::would_block) {
        ec = {};
        n = 0;
    }
    if (ec) co_return IoResult{ec, n};
    if (n == asio::buffer_size(buffers)) {
        co_await pacer.step();
        co_return IoResult{ec, n};
    }
    pacer.waited();
    boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
    rest.consume(n);
    auto [wec, m] = co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{wec, n + m};
}

}  // namespace net
