// The client transport on arbitrary origin output: status lines, fields,
// bodies framed by length, by chunks or by the close, interim 1xx heads,
// answers to HEAD, gzip bodies, and idle connections taken again. The origin
// is in memory: every connection the transport dials reads on from the same
// input, in pieces of one size, and ends where the input ends.
//
// Input: two option bytes, then what the origin sends.
//   byte 0: bits 0-2 piece size, bits 3-5 size of the body reads, bit 6 the
//           request names its own Accept-Encoding (no gzip asked),
//           bit 7 the request asks to close the connection;
//   byte 1: bits 0-5 the method of each of up to three requests, bits 6-7
//           how many requests are made one after another.
// Every round trip and body read must end, a body must stay within what
// the input can give, and a response that has no body must give none.
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/transport.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::size_t kSizes[] = {1, 2, 3, 7, 64, 1000, 16 * 1024, 1 << 20};
constexpr int kMaxDials = 6;

struct Origin {
    std::string_view rest;  // what the origin has not sent yet
    std::size_t piece = 1;
    int dials = 0;
};

class MemoryConn final : public net::ConnImpl {
public:
    MemoryConn(asio::any_io_executor ex, Origin& origin) : ex_(std::move(ex)), origin_(origin) {}

    asio::any_io_executor executor() override { return ex_; }

    void read_some(asio::mutable_buffer buffer, Handler handler) override {
        if (closed_) return complete(std::move(handler), asio::error::bad_descriptor, 0);
        if (buffer.size() == 0) return complete(std::move(handler), {}, 0);
        if (origin_.rest.empty()) return complete(std::move(handler), asio::error::eof, 0);
        const std::size_t n = std::min({origin_.piece, buffer.size(), origin_.rest.size()});
        std::copy_n(origin_.rest.data(), n, static_cast<char*>(buffer.data()));
        origin_.rest.remove_prefix(n);
        complete(std::move(handler), {}, n);
    }

    void write_some(const WriteBuffers& buffers, Handler handler) override {
        if (closed_ || write_closed_) return complete(std::move(handler), asio::error::broken_pipe, 0);
        std::size_t n = 0;
        for (const auto& b : buffers) n += b.size();
        complete(std::move(handler), {}, n);
    }

    error_code close_write() override {
        write_closed_ = true;
        return {};
    }

    error_code close() override {
        closed_ = true;
        return {};
    }

private:
    void complete(Handler handler, error_code ec, std::size_t n) {
        asio::post(ex_, asio::append(std::move(handler), ec, n));
    }

    asio::any_io_executor ex_;
    Origin& origin_;
    bool closed_ = false;
    bool write_closed_ = false;
};

// A request body given in one piece.
class TextBody final : public http::Body {
public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}

    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
        if (text_.empty()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
        const std::size_t n = std::min(buffer.size(), text_.size());
        std::copy_n(text_.data(), n, static_cast<char*>(buffer.data()));
        text_.erase(0, n);
        co_return std::pair{error_code(), n};
    }

private:
    std::string text_;
};

struct Options {
    std::size_t read_size = 1;
    bool own_encoding = false;
    bool close = false;
    int methods[3] = {0, 0, 0};
    int requests = 1;
};

asio::awaitable<void> round_trip(http::Transport& transport, const Options& o, int method, std::size_t limit) {
    http::Request request;
    std::unique_ptr<http::Body> body;
    request.url.scheme = "http";
    request.url.host = "origin.test:8080";
    request.url.path = "/p";
    request.host = request.url.host;
    switch (method) {
        case 0: request.method = "GET"; break;
        case 1: request.method = "HEAD"; break;
        case 2:
            request.method = "POST";
            request.content_length = 5;
            body = std::make_unique<TextBody>("hello");
            break;
        default:
            request.method = "PUT";
            request.content_length = -1;
            request.chunked = true;
            body = std::make_unique<TextBody>("some chunked text");
            break;
    }
    request.body = body.get();
    request.close = o.close;
    if (o.own_encoding) request.header.set("Accept-Encoding", "identity");

    auto result = co_await transport.RoundTrip(request);
    if (!result) co_return;
    http::Response& response = result.value();
    // Three digits, whatever they are ("099" included, as other clients take it).
    if (response.status_code < 0 || response.status_code > 999 || !response.body) __builtin_trap();

    std::vector<char> buffer(o.read_size);
    std::size_t total = 0;
    int idle = 0;
    for (;;) {
        auto [ec, n] = co_await response.body->read_some(asio::buffer(buffer));
        total += n;
        if (total > limit) __builtin_trap();
        if (ec) break;
        // A read that neither gives bytes nor ends would spin the caller.
        if (n == 0 && ++idle > 2) __builtin_trap();
        if (n > 0) idle = 0;
    }
    const int code = response.status_code;
    const bool bodiless = request.method == "HEAD" || code == 204 || code == 304 || (code >= 100 && code < 200);
    if (bodiless && total != 0) __builtin_trap();
}

// Setting up TLS roots takes longer than a run, so one transport serves
// every input; its dial function reaches the origin of the current one.
constexpr const char* kOriginKey = "http://origin.test:8080";

struct Current {
    Origin* origin = nullptr;
    asio::io_context* io = nullptr;
} current;

http::Transport& transport() {
    static http::Transport t(
        [](std::string, std::string) -> asio::awaitable<sys::Result<net::Conn>> {
            if (++current.origin->dials > kMaxDials) co_return sys::Error("dial refused");
            co_return net::Conn(std::make_unique<MemoryConn>(current.io->get_executor(), *current.origin));
        },
        "fuzz");
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Options o;
    Origin origin;
    origin.piece = kSizes[data[0] & 7];
    o.read_size = kSizes[(data[0] >> 3) & 7];
    o.own_encoding = (data[0] & 0x40) != 0;
    o.close = (data[0] & 0x80) != 0;
    for (int i = 0; i < 3; ++i) o.methods[i] = (data[1] >> (2 * i)) & 3;
    o.requests = 1 + (data[1] >> 6) % 3;
    origin.rest = std::string_view(reinterpret_cast<const char*>(data + 2), size - 2);
    // Gzip expands by at most 1032 to 1.
    const std::size_t limit = 1100 * origin.rest.size() + 1024;

    asio::io_context io;
    current = {&origin, &io};
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < o.requests; ++i) co_await round_trip(transport(), o, o.methods[i], limit);
            done = true;
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run_for(std::chrono::seconds(5));
    if (!done || !io.stopped()) __builtin_trap();
    // Every connection has met the end of its input by now, so none may be
    // left in the pool for the next input.
    if (transport().idle_count(kOriginKey) != 0) __builtin_trap();
    current = {};
    return 0;
}
