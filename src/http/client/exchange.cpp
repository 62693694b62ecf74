#include "http/client/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/client/errors.hpp"
#include "http/client/request_writer.hpp"
#include "http/client/transport_pool.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A response head that cannot be read, as the caller will read it.
sys::Error head_error(const error_code& ec) {
    namespace bh = beast::http;
    // The texts of a connection that ended and of a body cut short.
    if (ec == bh::error::end_of_stream) return sys::from_error_code(asio::error::eof);
    if (ec == bh::error::partial_message) return sys::from_error_code(ClientError::unexpected_eof);
    if (ec == bh::error::header_limit) {
        return sys::Error("http: response head larger than " + std::to_string(ResponseParser::kHeadLimit) + " bytes");
    }
    if (ec.category() == bh::make_error_code(bh::error::bad_version).category()) {
        return sys::Error("malformed HTTP response: " + ec.message());
    }
    return sys::from_error_code(ec);
}

// Parses as much of a head as is already buffered, as a read of the head
// would before it reads: a whole head needs no trip round the event loop.
error_code parse_buffered_head(PersistConn& pc, ResponseParser& parser) {
    error_code ec;
    while (!parser.is_header_done() && pc.buffer.size() > 0) {
        const std::size_t used = parser.put(pc.buffer.data(), ec);
        pc.buffer.consume(used);
        if (ec == beast::http::error::need_more || (!ec && used == 0)) return {};
        if (ec) return ec;
    }
    return ec;
}

// Reads up to the final response head, skipping interim (1xx) ones.
asio::awaitable<error_code> read_head(PersistConn& pc, std::unique_ptr<ResponseParser>& parser, bool head_request,
                                      bool& got_byte) {
    if (pc.watching()) {
        if (auto ec = co_await pc.wait_watch()) co_return ec;
    }
    for (;;) {
        if (pc.buffer.size() > 0) got_byte = true;
        parser = std::make_unique<ResponseParser>();
        if (head_request) parser->skip(true);
        error_code ec = parse_buffered_head(pc, *parser);
        if (!ec && !parser->is_header_done()) {
            auto [rec, n] = co_await beast::http::async_read_header(pc.conn, pc.buffer, *parser, kAwait);
            ec = rec;
        }
        if (parser->got_some()) got_byte = true;
        if (ec) co_return ec;
        const int code = parser->status_code();
        if (code >= 100 && code < 200 && code != 101) continue;
        co_return error_code{};
    }
}

}  // namespace

// Either side failing first closes the connection, which ends the other: an
// origin that answers before it has read the whole body is heard.
asio::awaitable<Exchange> exchange(PersistConn& pc, Request& request, const std::string& head, bool head_request) {
    Exchange ex;
    WriteOutcome wrote;
    error_code read_ec;
    bool head_done = false;
    enum class First { none, write, read } first = First::none;

    auto write_side = [&]() -> asio::awaitable<void> {
        wrote = co_await write_request(pc.conn, head, request);
        if (wrote.ec && !head_done) {
            if (first == First::none) first = First::write;
            pc.conn.close();
        }
    };
    auto read_side = [&]() -> asio::awaitable<void> {
        read_ec = co_await read_head(pc, ex.parser, head_request, ex.got_byte);
        head_done = true;
        if (read_ec) {
            if (first == First::none) first = First::read;
            pc.conn.close();
        }
    };
    if (has_body(request)) {
        co_await (write_side() && read_side());
    } else {
        // A head alone mostly goes out at once; the answer is read after it
        // without two tasks to start and join for every request.
        co_await write_side();
        if (!wrote.ec) co_await read_side();
    }

    ex.body_read = wrote.body_read;
    ex.request_written = !wrote.ec;
    if (!read_ec) co_return ex;
    if (first == First::write) {
        ex.status = sys::from_error_code(wrote.ec);
    } else {
        ex.status = head_error(read_ec);
    }
    co_return ex;
}

}  // namespace http
