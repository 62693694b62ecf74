// The gzip decoder of response bodies on arbitrary compressed input. The
// first byte picks the size of the pieces the input arrives in, the second
// the size of the buffers it is read into; the rest is the body.
//
// Whatever the input: every read ends, the output stays within what deflate
// can expand to, a failure stays, and the outcome (bytes and error) does not
// depend on how the input was cut or how it was read.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/gzip_body.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::size_t kSizes[] = {1, 2, 3, 7, 64, 1000, 16 * 1024, 1 << 20};

// The compressed body as the connection gives it: pieces of one size.
class PieceBody final : public http::Body {
public:
    PieceBody(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}

    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
        if (data_.empty()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
        const std::size_t n = std::min({piece_, buffer.size(), data_.size()});
        std::copy_n(data_.data(), n, static_cast<char*>(buffer.data()));
        data_.remove_prefix(n);
        co_return std::pair{error_code(), n};
    }

private:
    std::string_view data_;
    std::size_t piece_;
};

struct Outcome {
    std::string text;
    error_code error;  // eof when the body ended cleanly
};

asio::awaitable<void> read_all(http::Body& body, std::size_t chunk, std::size_t limit, Outcome& out) {
    std::vector<char> buffer(chunk);
    int idle = 0;
    for (;;) {
        auto [ec, n] = co_await body.read_some(asio::buffer(buffer));
        out.text.append(buffer.data(), n);
        if (out.text.size() > limit) __builtin_trap();  // more than deflate can expand to
        if (ec) {
            out.error = ec;
            break;
        }
        // A read that neither gives bytes nor ends would spin the caller.
        if (n == 0 && ++idle > 2) __builtin_trap();
        if (n > 0) idle = 0;
    }
    // The end or the failure stays.
    char more[8];
    auto [ec, n] = co_await body.read_some(asio::buffer(more));
    if (n != 0 || ec != out.error) __builtin_trap();
}

Outcome decode(std::string_view data, std::size_t piece, std::size_t chunk) {
    // Deflate expands by at most 1032 to 1; a gzip member adds a header.
    const std::size_t limit = 1100 * data.size() + 1024;
    asio::io_context io;
    auto body = http::make_gzip_body(std::make_unique<PieceBody>(data, piece));
    Outcome out;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await read_all(*body, chunk, limit, out);
            done = true;
        },
        asio::detached);
    io.run();
    if (!done) __builtin_trap();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = kSizes[data[0] % 8];
    const std::size_t chunk = kSizes[data[1] % 8];
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

    const Outcome got = decode(body, piece, chunk);
    const Outcome whole = decode(body, body.size() + 1, 1 << 16);
    if (got.error != whole.error || got.text != whole.text) __builtin_trap();
    return 0;
}
