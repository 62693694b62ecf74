#include "http/client/response_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <optional>
#include <utility>

#include "http/client/errors.hpp"
#include "http/client/gzip_body.hpp"
#include "http/client/response_parser.hpp"
#include "http/client/transport_pool.hpp"
#include "http/status_text.hpp"
#include "net/conn_io.hpp"
#include "text/ascii.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using ReadResult = std::pair<error_code, std::size_t>;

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
        release_conn(std::move(pc_), pool_.lock().get(), reusable_);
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

}  // namespace

Response make_response(std::shared_ptr<PersistConn> pc, std::unique_ptr<ResponseParser> parser,
                       const std::shared_ptr<IdlePool>& pool, bool reusable, bool ask_gzip) {
    Response response;
    response.status_code = parser->status_code();
    response.status = status_text(parser->status_code(), parser->reason());
    response.header = std::move(parser->header());
    if (parser->is_done()) {
        release_conn(std::move(pc), pool.get(), reusable);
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

}  // namespace http
