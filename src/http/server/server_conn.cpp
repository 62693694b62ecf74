/*
 * Feeds the connection's buffer from the client and parses request bodies out of it.
 * RequestBody::read_some works on buffered bytes first and calls fill when the parser needs more;
 * fill takes the result of a running read ahead, or else reads the socket. Whatever the parser
 * does not consume stays in the buffer for later reads. A failure while reading the body sets
 * input_broken on the connection, and later reads of an unfinished body then fail at once.
 */
#include "http/server/server_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <tuple>

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<bool> fill(ServerConn& conn, error_code& ec) {
    error_code rec;
    std::size_t n = 0;
    // A running read ahead already has a read pending on the socket; a second one beside it would
    // compete for the same bytes.
    if (conn.ahead && conn.ahead->running()) {
        std::tie(rec, n) = co_await conn.ahead->take();
        asio::buffer_copy(conn.buffer.prepare(n), asio::buffer(conn.ahead->bytes(), n));
    } else {
        std::tie(rec, n) = co_await conn.socket.async_read_some(conn.buffer.prepare(ReadAhead::kSize), kAwait);
    }
    conn.buffer.commit(n);
    ec = rec;
    // Bytes that arrive together with an error still count as success, so callers go by the return
    // value and not by ec.
    co_return n > 0 || !rec;
}

asio::awaitable<void> end_read_ahead(ServerConn& conn) {
    if (!conn.ahead || !conn.ahead->running()) co_return;
    conn.ahead->cancel(conn.socket);
    error_code ignored;
    // Waits for the cancelled read to end; bytes it had already received land in the buffer, and
    // its error does not matter here.
    co_await fill(conn, ignored);
}

asio::awaitable<std::pair<error_code, std::size_t>> RequestBody::read_some(asio::mutable_buffer buffer) {
    namespace bhttp = boost::beast::http;
    if (conn_.hijacked) co_return std::pair{error_code(asio::error::not_connected), std::size_t{0}};
    // Tested before input_broken, so a body that was read to its end keeps reporting eof.
    if (parser_.is_done()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    if (conn_.input_broken) co_return std::pair{error_code(bhttp::error::partial_message), std::size_t{0}};
    if (buffer.size() == 0) co_return std::pair{error_code(), std::size_t{0}};

    // The client waits for this before it sends the body; once the final
    // response is under way it is too late to ask for it.
    if (parser_.expects_continue() && !continue_sent_ && !conn_.head_sent) {
        // Set before the write, so the interim reply is tried at most once even if the write
        // fails.
        continue_sent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(conn_.socket, asio::buffer(kContinue), kAwait);
        if (ec) {
            conn_.input_broken = true;
            co_return std::pair{ec, std::size_t{0}};
        }
    }

    for (;;) {
        bool need_more = conn_.buffer.size() == 0;
        if (!need_more) {
            parser_.set_body_target(buffer);
            error_code ec;
            const std::size_t used = parser_.put(conn_.buffer.data(), ec);
            conn_.buffer.consume(used);
            const std::size_t got = parser_.taken();
            if (ec == bhttp::error::need_more) {
                need_more = true;
            } else if (ec) {
                conn_.input_broken = true;
                co_return std::pair{ec, got};
            }
            // Decoded bytes go out at once, even if the parser wants more input, so the handler
            // need not wait for a full buffer.
            if (got > 0) co_return std::pair{error_code(), got};
            if (parser_.is_done()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
            // A chunk header alone was parsed: go on with what is buffered.
            if (!need_more && used > 0) continue;
            // The parser neither consumed nor produced anything; without another read the loop
            // would spin on the same bytes.
            need_more = true;
        }
        // Chunk headers and trailers stay bounded like the request head.
        if (conn_.buffer.size() >= kMaxHeadBytes) {
            conn_.input_broken = true;
            co_return std::pair{error_code(bhttp::error::header_limit), std::size_t{0}};
        }
        error_code ec;
        if (!co_await fill(conn_, ec)) {
            conn_.input_broken = true;
            // The body ended before its declared end.
            if (ec == asio::error::eof) ec = bhttp::error::partial_message;
            co_return std::pair{ec, std::size_t{0}};
        }
    }
}

}  // namespace http
