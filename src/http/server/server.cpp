#include "http/server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "http/server/request_parser.hpp"
#include "http/server/server_conn.hpp"
#include "http/server/response_writer.hpp"
#include "http/server/reason_phrase.hpp"
#include "logging/logger.hpp"
#include "sys/accept.hpp"
#include "sys/socket_options.hpp"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The answer to a request the server refuses before any handler sees it;
// the connection closes after it.
std::string refusal_reply(int status, std::string_view detail) {
    const std::string text = status_line_text(status);
    std::string body = text;
    if (!detail.empty()) body += ": " + std::string(detail);
    return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

int refusal_status(const error_code& ec) {
    return ec == boost::beast::http::error::header_limit ? 431 : 400;
}

// Ends our side, then reads and drops what the client still sends for a
// moment: closing with unread input would reset the connection, and a reset
// can destroy our last response before the client has read it.
asio::awaitable<void> close_gracefully(ServerConn& conn) {
    error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(conn.socket.get_executor());
    timer.expires_after(std::chrono::milliseconds(500));
    std::array<char, 16 * 1024> sink;
    for (;;) {
        auto result = co_await (conn.socket.async_read_some(asio::buffer(sink), kAwait) || timer.async_wait(kAwait));
        if (result.index() != 0) break;
        auto [ec, n] = std::get<0>(result);
        if (ec) break;
    }
    conn.socket.close(ignored);
}

// Bare line ends between requests are tolerated, as older clients send them
// after a body.
void skip_blank_lines(ServerConn& conn) {
    for (;;) {
        const auto data = conn.buffer.data();
        if (data.size() == 0) return;
        const char c = *static_cast<const char*>(data.data());
        if (c != '\r' && c != '\n') return;
        conn.buffer.consume(1);
    }
}

enum class Next { serve_again, close, close_quietly, reset, leave };

// Reads the next request head into the parser. Nothing when it is in and
// may be served; else how the connection ends (a refusal already sent).
asio::awaitable<std::optional<Next>> read_head(ServerConn& conn, RequestParser& parser) {
    for (;;) {
        skip_blank_lines(conn);
        if (conn.buffer.size() > 0) {
            error_code ec;
            const std::size_t used = parser.put(conn.buffer.data(), ec);
            conn.buffer.consume(used);
            if (!ec) break;
            if (ec != boost::beast::http::error::need_more) {
                const std::string reply = refusal_reply(refusal_status(ec), "");
                co_await asio::async_write(conn.socket, asio::buffer(reply), kAwait);
                co_return Next::close;
            }
        }
        error_code ec;
        // A client that leaves before or during its request gets no answer.
        if (!co_await fill(conn, ec)) co_return Next::close_quietly;
    }
    if (parser.refusal() != 0) {
        const std::string reply = refusal_reply(parser.refusal(), parser.refusal_detail());
        co_await asio::async_write(conn.socket, asio::buffer(reply), kAwait);
        co_return Next::close;
    }
    co_return std::nullopt;
}

// The handler's turn; false when it failed with an exception.
asio::awaitable<bool> run_handler(Handler& handler, ResponseWriter& writer, Request& request) {
    try {
        co_await handler.ServeHTTP(writer, request);
        co_return true;
    } catch (const std::exception& e) {
        logging::write_line(std::string("http: handler failed: ") + e.what());
    } catch (...) {
        logging::write_line("http: handler failed");
    }
    co_return false;
}

asio::awaitable<Next> serve_one(ServerConn& conn, Handler& handler) {
    Request request;
    RequestParser parser(request);
    conn.head_sent = false;
    if (const auto refused = co_await read_head(conn, parser)) co_return *refused;

    RequestBody body(conn, parser);
    request.body = &body;
    ServerResponseWriter writer(conn, request, body);
    // The client is watched while it is served, by reading its next bytes,
    // only while nothing else reads the connection: the request is read to
    // its end, and a CONNECT hands the connection over. A client that
    // leaves cancels the request; bytes of a next request end the watch.
    const bool watched = parser.is_done() && request.method != "CONNECT";
    // Bytes read ahead while the request before was served may be the
    // start of the tunnel.
    if (request.method == "CONNECT") co_await end_read_ahead(conn);
    if (watched) {
        request.cancellation = std::make_shared<Cancellation>();
        if (!conn.ahead) conn.ahead = std::make_shared<ReadAhead>();
        conn.ahead->start(conn.socket, request.cancellation);
    }
    const bool served = co_await run_handler(handler, writer, request);
    if (watched) conn.ahead->stop_watching();
    if (writer.hijacked()) co_return Next::leave;
    if (!served) co_return Next::close;
    switch (co_await writer.finish()) {
        case ServerResponseWriter::After::next_request:
            co_return Next::serve_again;
        case ServerResponseWriter::After::reset:
            co_return Next::reset;
        case ServerResponseWriter::After::close:
            break;
    }
    co_return Next::close;
}

// A client that left before it was accepted concerns that client alone:
// the next one is accepted at once, with no pause and no log line, or a run
// of resets would hold every other client back.
bool client_left_before_accept(const error_code& ec) {
    namespace e = asio::error;
    return ec == e::connection_aborted || ec == e::connection_reset || sys::lost_before_accept(ec);
}

// A shortage that may pass: accepting pauses, longer each time, and goes on.
bool transient_accept_error(const error_code& ec) {
    namespace e = asio::error;
    return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory || ec == e::interrupted ||
           ec == e::try_again || ec == e::would_block || ec == e::timed_out ||
           ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, Handler& handler) {
    ServerConn conn(std::move(socket));
    Next next = Next::close;
    try {
        do {
            next = co_await serve_one(conn, handler);
        } while (next == Next::serve_again);
    } catch (...) {
        // Whatever went wrong ends this connection only.
        next = conn.hijacked ? Next::leave : Next::close;
    }
    if (next == Next::leave) co_return;
    if (next == Next::close_quietly) {
        error_code ignored;
        conn.socket.close(ignored);
        co_return;
    }
    if (next == Next::reset) {
        // Linger 0: the close sends a reset instead of the end of stream.
        error_code ignored;
        conn.socket.set_option(tcp::socket::linger(true, 0), ignored);
        conn.socket.close(ignored);
        co_return;
    }
    try {
        co_await close_gracefully(conn);
    } catch (...) {
        error_code ignored;
        conn.socket.close(ignored);
    }
}

asio::awaitable<sys::Error> serve(tcp::acceptor& acceptor, Handler& handler) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer backoff(executor);
    std::chrono::milliseconds delay{0};
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kAwait);
        if (ec && client_left_before_accept(ec)) continue;
        if (ec) {
            if (!transient_accept_error(ec)) co_return sys::from_error_code(ec);
            delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
            if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
            logging::write_line("http: Accept error: " + sys::error_text(ec) + "; retrying in " +
                                std::to_string(delay.count()) + "ms");
            backoff.expires_after(delay);
            co_await backoff.async_wait(kAwait);
            continue;
        }
        delay = std::chrono::milliseconds(0);
        sys::set_stream_options(socket);
        asio::co_spawn(executor, serve_connection(std::move(socket), handler), [](std::exception_ptr) {});
    }
}

}  // namespace http
