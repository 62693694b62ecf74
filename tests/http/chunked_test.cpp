/*
 * Feeds bodies of several sizes to http::Chunk and compares the joined bytes with hand-written
 * HTTP/1.1 chunk framing, then does the same for the chunk that ends a body.
 */
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <string>

#include "http/chunked.hpp"

namespace {

namespace asio = boost::asio;

// Joins the buffers in sequence, so a test sees the bytes as they would go out.
std::string bytes_of(const http::Chunk& chunk) {
    std::string out;
    for (const auto& b : chunk.buffers()) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

TEST(Chunked, SizeLineInLowerCaseHexThenDataThenLineEnd) {
    const struct {
        std::size_t size;
        const char* size_line;
    } cases[] = {
        {1, "1\r\n"},
        {10, "a\r\n"},
        {26, "1a\r\n"},
        {4096, "1000\r\n"},
        {32 * 1024, "8000\r\n"},
        {65535, "ffff\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string data(c.size, 'x');
        const http::Chunk chunk(asio::buffer(data));
        // For 26 bytes the whole is "1a\r\n", 26 times x, "\r\n".
        EXPECT_EQ(bytes_of(chunk), c.size_line + data + "\r\n");
    }
}

TEST(Chunked, LastChunkEndsTheBodyWithoutTrailer) {
    const auto last = http::last_chunk();
    EXPECT_EQ(std::string(static_cast<const char*>(last.data()), last.size()), "0\r\n\r\n");
}

}  // namespace
