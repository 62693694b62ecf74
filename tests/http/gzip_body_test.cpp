// Transparent gzip decoding over bodies that arrive in awkward pieces.
#include <gtest/gtest.h>

#include <zlib.h>

#include "http/gzip_body.hpp"
#include "origin.hpp"

namespace http_client_test {
namespace {

std::string gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Reads through a small buffer so output is split as well as input.
asio::awaitable<BodyText> read_small(http::Body& body) {
    BodyText out;
    char buf[7];
    for (;;) {
        auto [ec, n] = co_await body.read_some(asio::buffer(buf));
        out.text.append(buf, n);
        if (ec == asio::error::eof) break;
        if (ec) {
            out.error = ec;
            break;
        }
    }
    co_return out;
}

TEST(GzipBody, DecodesWhateverThePieceSizes) {
    std::string big;
    for (int i = 0; big.size() < 200000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + "\n";
    const std::string packed = gzip(big);
    std::string corrupt = packed;
    corrupt[corrupt.size() - 8] ^= 0x01;  // first byte of the CRC
    struct Case {
        const char* name;
        std::string input;
        std::string output;  // "*": not compared
        std::string error;
    };
    const std::vector<Case> cases = {
        {"one member", packed, big, ""},
        {"members back to back", gzip("abc") + gzip("") + gzip("def"), "abcdef", ""},
        {"empty body", "", "", ""},
        {"truncated", packed.substr(0, packed.size() - 3), "*", "unexpected EOF"},
        {"only part of a header", packed.substr(0, 5), "", "unexpected EOF"},
        {"corrupt checksum", corrupt, big, "gzip: invalid checksum"},
        {"not gzip", "plain text, not compressed", "", "gzip: invalid header"},
        {"garbage after a member", gzip("abc") + "trailing", "abc", "gzip: invalid header"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            asio::io_context io;
            auto body = http::make_gzip_body(std::make_unique<StringBody>(c.input, piece));
            const BodyText got = run(io, read_small(*body));
            if (c.output != "*") {
                EXPECT_EQ(got.text.size(), c.output.size());
                EXPECT_TRUE(got.text == c.output);
            }
            EXPECT_EQ(got.error ? got.error.message() : "", c.error);
            // The failure stays.
            if (!c.error.empty()) {
                char buf[4];
                auto [ec, n] = run(io, body->read_some(asio::buffer(buf)));
                EXPECT_EQ(ec, got.error);
                EXPECT_EQ(n, 0u);
            }
        }
    }
}

}  // namespace
}  // namespace http_client_test
