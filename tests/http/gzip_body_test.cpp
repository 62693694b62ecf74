// Transparent gzip decoding over bodies that arrive in awkward pieces.
#include <gtest/gtest.h>

#include <zlib.h>

#include "http/gzip_body.hpp"
#include "origin.hpp"

namespace http_client_test {
namespace {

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
            const BodyText got = run(io, read_all(*body, 7));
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
