// Transparent gzip decoding over bodies that arrive in awkward pieces, read
// waiting or not.
#include <gtest/gtest.h>

#include <zlib.h>

#include "http/client/gzip_body.hpp"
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
            // Read waiting, and as the proxy relays: without waiting first,
            // from an input that has data only every other time.
            for (bool try_first : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) +
                             (try_first ? ", without waiting first" : ""));
                asio::io_context io;
                auto body = http::make_gzip_body(std::make_unique<StringBody>(c.input, piece));
                const BodyText got = run(io, read_all(*body, 7, try_first));
                if (c.output != "*") {
                    EXPECT_EQ(got.text.size(), c.output.size());
                    EXPECT_TRUE(got.text == c.output);
                }
                EXPECT_EQ(got.error ? got.error.message() : "", c.error);
                // The failure stays, for either kind of read.
                if (!c.error.empty()) {
                    char buf[4];
                    auto [ec, n] = run(io, body->read_some(asio::buffer(buf)));
                    EXPECT_EQ(ec, got.error);
                    EXPECT_EQ(n, 0u);
                    boost::system::error_code try_ec;
                    EXPECT_EQ(body->try_read_some(asio::buffer(buf), try_ec), 0u);
                    EXPECT_EQ(try_ec, got.error);
                }
            }
        }
    }
}

// What zlib makes of the input given all at once, with room for all of it.
std::string inflate_at_once(const std::string& input) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(input.size() * 1100 + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// A stream cut inside a member gives every byte that can be inflated from
// what arrived, however small the reads, before it fails.
TEST(GzipBody, CutStreamDeliversWhatArrivedBeforeFailing) {
    std::string text;
    for (int i = 0; text.size() < 5000; ++i) text += "line " + std::to_string(i) + " of a text that repeats\n";
    const std::string packed = gzip(text);
    // Cuts inside the deflate data, and just before the trailer.
    for (std::size_t cut : {packed.size() / 3, packed.size() / 2, packed.size() - 8}) {
        const std::string input = packed.substr(0, cut);
        const std::string want = inflate_at_once(input);
        ASSERT_GT(want.size(), 0u);
        for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
            for (std::size_t read : {std::size_t{7}, std::size_t{1} << 16}) {
                SCOPED_TRACE("cut at " + std::to_string(cut) + ", pieces of " + std::to_string(piece) +
                             ", reads of " + std::to_string(read));
                asio::io_context io;
                auto body = http::make_gzip_body(std::make_unique<StringBody>(input, piece));
                const BodyText got = run(io, read_all(*body, read));
                EXPECT_EQ(got.text.size(), want.size());
                EXPECT_TRUE(got.text == want);
                EXPECT_EQ(got.error.message(), "unexpected EOF");
            }
        }
    }
}

}  // namespace
}  // namespace http_client_test
