#include "http/client/transport.hpp"

#include "text/ascii.hpp"
#include "text/quote.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <cstdio>
#include <optional>
#include <tuple>

#include "http/client/errors.hpp"
#include "net/conn_io.hpp"
#include "http/client/gzip_body.hpp"
#include "http/client/request_writer.hpp"
#include "http/client/response_parser.hpp"
#include "http/client/tls.hpp"
#include "http/client/transport_pool.hpp"
#include "http/status_text.hpp"

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

struct Transport::Target {
    bool tls = false;
    std::string address;  // host:port, an IPv6 literal in brackets
    std::string host;     // without port and brackets: the name TLS checks
    std::string key;      // the pool's name for the origin
};

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using ReadResult = std::pair<error_code, std::size_t>;

bool idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
           method == "DELETE";
}

// A response head that cannot be read, as the caller will read it.
sys::Error head_error(const error_code& ec) {
    namespace bh = beast::http;
    if (ec == bh::error::end_of_stream) return sys::Error("EOF");
    if (ec == bh::error::partial_message) return sys::Error("unexpected EOF");
    if (ec == bh::error::header_limit) {
        return sys::Error("http: response head larger than " + std::to_string(ResponseParser::kHeadLimit) + " bytes");
    }
    if (ec.category() == bh::make_error_code(bh::error::bad_version).category()) {
        return sys::Error("malformed HTTP response: " + ec.message());
    }
    return sys::from_error_code(ec);
}

// The body reads the rest of the exchange from the connection, and hands the
// connection back to the pool when it has read to the end.
class ConnBody final : public Body {
public:
    ConnBody(std::shared_ptr<PersistConn> pc, std::unique_ptr<ResponseParser> parser, std::weak_ptr<IdlePool> pool,
             bool reusable)
        : pc_(std::move(pc)), parser_(std::move(parser)), pool_(std::move(pool)), reusable_(reusable) {
        // Parse everything buffered in one go instead of a step per call.
        parser_->eager(true);
    }

    ~ConnBody() override {
        // Closed before its end: the rest of the body would be in the way.
        if (pc_) pc_->conn.close();
    }

    asio::awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override {
        if (auto settled = start(buffer)) co_return *settled;
        for (;;) {
            error_code ec;
            if (parse_now(ec)) {
                co_await pacer_.step();
            } else if (parser_->body_size() == 0) {
                // Nothing at hand: wait for the origin. Not Beast's
                // async_read_some, which goes on reading while the parser
                // wants more even when body bytes are already out (a chunk
                // without the next chunk's size line): an event stream would
                // lag one event behind.
                pacer_.waited();
                auto& in = pc_->buffer;
                auto [rec, n] = co_await pc_->conn.async_read_some(in.prepare(beast::read_size(in, 65536)), kAwait);
                in.commit(n);
                ec = parse_read(rec);
                if (ec == beast::http::error::need_more) ec = {};
            }
            if (auto result = after_step(ec)) co_return *result;
        }
    }

    std::size_t try_read_some(asio::mutable_buffer buffer, error_code& ec) override {
        auto result = start(buffer);
        while (!result) {
            error_code step_ec;
            if (!parse_now(step_ec) && parser_->body_size() == 0) {
                result = ReadResult{asio::error::would_block, 0};
                break;
            }
            result = after_step(step_ec);
        }
        ec = result->first;
        return result->second;
    }

    void cancel() override {
        if (pc_) pc_->conn.close();
    }

private:
    // Parses what is buffered and what can be read without waiting; false
    // when the parser wants more and more would have to be waited for
    // (body bytes may be out by then).
    bool parse_now(error_code& ec) {
        auto& in = pc_->buffer;
        for (;;) {
            if (in.size() > 0) {
                in.consume(parser_->put(in.data(), ec));
                if (ec != beast::http::error::need_more) return true;
                ec = {};
            }
            const std::size_t room = beast::read_size(in, 65536);
            if (room == 0) {
                ec = beast::http::error::buffer_overflow;
                return true;
            }
            error_code rec;
            const std::size_t n = pc_->conn.try_read_some(in.prepare(room), rec);
            if (rec == asio::error::would_block) return false;
            in.commit(n);
            ec = parse_read(rec);
            if (ec != beast::http::error::need_more) return true;
            ec = {};
        }
    }

    // Parses the bytes a read just added to the buffer (need_more: the
    // parser wants more yet); the end of stream is the end of a body
    // delimited by it, or a cut.
    error_code parse_read(error_code rec) {
        error_code ec;
        if (rec == asio::error::eof) {
            if (!parser_->got_some()) return beast::http::error::end_of_stream;
            parser_->put_eof(ec);
            return ec;
        }
        if (rec) return rec;
        auto& in = pc_->buffer;
        in.consume(parser_->put(in.data(), ec));
        return ec;
    }

    // What a read gives before any step, or nothing when it has to parse.
    std::optional<ReadResult> start(asio::mutable_buffer buffer) {
        if (done_) return ReadResult{asio::error::eof, 0};
        if (failed_) return ReadResult{failed_, 0};
        if (buffer.size() == 0) return ReadResult{};
        parser_->set_output(buffer.data(), buffer.size());
        return std::nullopt;
    }

    // The outcome of one parse step, or nothing when the step gave no body
    // byte yet (framing only) and another is needed.
    std::optional<ReadResult> after_step(error_code ec) {
        const std::size_t n = parser_->body_size();
        if (ec == beast::http::error::need_buffer) ec = {};
        if (ec) {
            if (ec == beast::http::error::partial_message) ec = ClientError::unexpected_eof;
            pc_->conn.close();
            pc_.reset();
            failed_ = ec;
            return ReadResult{ec, n};
        }
        if (parser_->is_done()) {
            finish();
            if (n > 0) return ReadResult{{}, n};
            return ReadResult{asio::error::eof, 0};
        }
        if (n > 0) return ReadResult{{}, n};
        return std::nullopt;
    }

    void finish() {
        done_ = true;
        auto pc = std::move(pc_);
        auto pool = pool_.lock();
        // Bytes behind the response were not asked for: the connection is
        // out of step with the origin.
        if (reusable_ && pool && pc->buffer.size() == 0) {
            pool->put(std::move(pc));
        } else {
            pc->conn.close();
        }
    }

    std::shared_ptr<PersistConn> pc_;
    std::unique_ptr<ResponseParser> parser_;
    std::weak_ptr<IdlePool> pool_;
    bool reusable_;
    net::Pacer pacer_;
    bool done_ = false;
    error_code failed_;  // a failed body keeps failing
};

class EmptyBody final : public Body {
public:
    asio::awaitable<ReadResult> read_some(asio::mutable_buffer) override {
        co_return ReadResult{asio::error::eof, 0};
    }
    std::size_t try_read_some(asio::mutable_buffer, error_code& ec) override {
        ec = asio::error::eof;
        return 0;
    }
};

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

struct Exchange {
    sys::Status status;
    std::unique_ptr<ResponseParser> parser;
    bool got_byte = false;       // some of a response arrived
    bool request_written = false;
    std::int64_t body_read = 0;  // bytes taken from the request body
};

// Writes the request while reading the response head, so an origin that
// answers before it has read the whole body is heard. Either side failing
// first closes the connection, which ends the other.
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

// The response to hand out once its head is in. A body already complete
// releases the connection at once; otherwise the body does when it is done.
Response make_response(std::shared_ptr<PersistConn> pc, std::unique_ptr<ResponseParser> parser,
                       const std::shared_ptr<IdlePool>& pool, bool reusable, bool ask_gzip) {
    Response response;
    response.status_code = parser->status_code();
    response.status = status_text(parser->status_code(), parser->reason());
    response.header = std::move(parser->header());
    if (parser->is_done()) {
        if (reusable && pc->buffer.size() == 0) {
            pool->put(std::move(pc));
        } else {
            pc->conn.close();
        }
        response.body = std::make_unique<EmptyBody>();
        return response;
    }
    response.body = std::make_unique<ConnBody>(std::move(pc), std::move(parser), pool, reusable);
    if (ask_gzip && text::to_lower(response.header.get("Content-Encoding")) == "gzip") {
        response.body = make_gzip_body(std::move(response.body));
        response.header.del("Content-Encoding");
        response.header.del("Content-Length");
    }
    return response;
}

}  // namespace

sys::Result<Transport::Target> Transport::target_of(const Url& url) {
    const std::string scheme = text::to_lower(url.scheme);
    if (scheme != "http" && scheme != "https") {
        return sys::Error("unsupported protocol scheme " + text::quote(url.scheme));
    }
    const std::string& authority = url.host;
    if (authority.empty()) return sys::Error("http: no Host in request URL");

    Target target;
    target.tls = scheme == "https";
    std::string port;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return sys::Error("http: invalid host " + text::quote(authority));
        target.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return sys::Error("http: invalid host " + text::quote(authority));
            port = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.rfind(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (port.empty()) port = target.tls ? "443" : "80";
    const bool ipv6 = target.host.find(':') != std::string::npos;
    target.address = (ipv6 ? "[" + target.host + "]" : target.host) + ":" + port;
    target.key = scheme + "://" + target.address;
    return target;
}

Transport::Transport(net::DialFunc dial, std::string user_agent)
    : dial_(std::move(dial)),
      user_agent_(std::move(user_agent)),
      tls_(std::make_unique<TlsClient>()),
      pool_(std::make_shared<IdlePool>()) {}

Transport::~Transport() = default;

std::size_t Transport::idle_count(const std::string& origin) const { return pool_->idle_count(origin); }

asio::awaitable<sys::Result<std::shared_ptr<PersistConn>>> Transport::connect(const Target& target) {
    auto dialled = co_await dial_("tcp", target.address);
    if (!dialled) co_return dialled.error();
    net::Conn conn = std::move(dialled.value());
    if (target.tls) {
        auto secured = co_await tls_->handshake(std::move(conn), target.host);
        if (!secured) co_return secured.error();
        conn = std::move(secured.value());
    }
    co_return std::make_shared<PersistConn>(std::move(conn), target.key);
}

asio::awaitable<sys::Result<Response>> Transport::RoundTrip(Request& request) {
    auto found = target_of(request.url);
    if (!found) co_return found.error();
    const Target& target = found.value();

    const bool head_request = request.method == "HEAD";
    // A client that chose its own encoding or a byte range gets the bytes as
    // the origin sends them.
    const bool ask_gzip = !head_request && !request.header.has("Accept-Encoding") && !request.header.has("Range");
    if (has_body(request) && request.body == nullptr) co_return sys::Error("http: request body missing");
    auto head = request_head(request, user_agent_, ask_gzip);
    if (!head) co_return head.error();

    // A client that left while we wait for its origin ends the wait.
    Cancellation* const cancellation = request.cancellation.get();
    const auto cancelled = [cancellation] { return cancellation != nullptr && cancellation->cancelled(); };
    const sys::Error canceled_error("context canceled");

    bool fresh = false;
    for (;;) {
        if (cancelled()) co_return canceled_error;
        std::shared_ptr<PersistConn> pc = fresh ? nullptr : pool_->take(target.key);
        const bool reused = pc != nullptr;
        if (!pc) {
            auto connected = co_await connect(target);
            if (!connected) co_return connected.error();
            pc = std::move(connected.value());
            if (cancelled()) co_return canceled_error;
        }

        Exchange ex;
        {
            const OnCancel on_cancel(cancellation, [&pc] { pc->conn.close(); });
            ex = co_await exchange(*pc, request, head.value(), head_request);
        }
        if (cancelled()) {
            pc->conn.close();
            co_return canceled_error;
        }
        if (!ex.status.ok()) {
            pc->conn.close();
            // An idle connection the origin closed just as it was reused: the
            // request never reached it, so sending it once more on a new
            // connection is safe when no body byte is lost with it.
            const bool replayable = !has_body(request) || (idempotent(request.method) && ex.body_read == 0);
            if (reused && !ex.got_byte && replayable) {
                fresh = true;
                continue;
            }
            co_return ex.status.error();
        }
        const bool reusable =
            ex.parser->keep_alive() && !request.close && ex.request_written && ex.parser->status_code() != 101;
        co_return make_response(std::move(pc), std::move(ex.parser), pool_, reusable, ask_gzip);
    }
}

}  // namespace http
