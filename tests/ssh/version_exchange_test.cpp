// Reading the server's identification line, before any packet.
#include <gtest/gtest.h>

#include <string>

#include "ssh/version_exchange.hpp"

namespace {

using ssh::as_bytes;

TEST(VersionReader, FindsTheIdentificationLine) {
    const struct {
        std::string input;
        std::string identification;
        std::size_t rest;  // bytes left for the packet stream
    } cases[] = {
        {"SSH-2.0-OpenSSH_9.2\r\n", "SSH-2.0-OpenSSH_9.2", 0},
        {"SSH-2.0-dropbear\n", "SSH-2.0-dropbear", 0},
        {"welcome\r\nsecond line\nSSH-2.0-x y z\r\n\x01\x02\x03", "SSH-2.0-x y z", 3},
    };
    for (const auto& c : cases) {
        ssh::VersionReader reader;
        const std::size_t used = reader.feed(as_bytes(c.input));
        ASSERT_TRUE(reader.done()) << c.input;
        EXPECT_EQ(reader.identification(), c.identification);
        // The value returned by feed counts the bytes up to and including the line feed of the
        // identification. In the last row that is 9 + 12 + 15 = 36 of 39 bytes, which leaves the
        // three packet bytes to the caller.
        EXPECT_EQ(c.input.size() - used, c.rest);
    }
}

TEST(VersionReader, AcceptsTheLineInPieces) {
    ssh::VersionReader reader;
    const std::string input = "banner\nSSH-2.0-split\r\n";
    for (char ch : input) {
        // Checked before each byte, so neither the line feed after "banner" nor the CR may finish
        // the reader; only the last byte does.
        ASSERT_FALSE(reader.done());
        EXPECT_EQ(reader.feed(as_bytes(std::string(1, ch))), 1u);
    }
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(reader.identification(), "SSH-2.0-split");
}

TEST(VersionReader, RefusesMoreThan255Bytes) {
    ssh::VersionReader reader;
    // The limit counts all lines together: 100 + 1 + 200 = 301 bytes, though neither line alone is
    // over 255.
    reader.feed(as_bytes(std::string(100, 'a') + "\n" + std::string(200, 'b')));
    ASSERT_FALSE(reader.status().ok());
    EXPECT_EQ(reader.status().error().message(), "ssh: overflow reading version string");

    ssh::VersionReader exact;  // 254 bytes and the line feed: still fine
    exact.feed(as_bytes("SSH-2.0-" + std::string(246, 'c') + "\n"));
    EXPECT_TRUE(exact.done());
}

}  // namespace
