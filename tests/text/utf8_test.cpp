// The one UTF-8 decoder: what counts as a character and how far a bad
// byte reaches.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "text/utf8.hpp"

namespace {

struct DecodeCase {
    std::string bytes;
    std::size_t at;
    char32_t cp;  // text::kInvalid for a bad byte
    std::size_t size;
};

TEST(DecodeUtf8, ValidSequencesAndEachKindOfBadByte) {
    const DecodeCase cases[] = {
        {"A", 0, 'A', 1},
        {std::string("\0", 1), 0, 0, 1},
        {"\xC3\xA9", 0, 0xE9, 2},
        {"\xE2\x82\xAC", 0, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
        {"a\xC3\xA9", 1, 0xE9, 2},  // from the middle of a text
        {"\x80", 0, text::kInvalid, 1},                      // lone continuation byte
        {"\xBF\xBF", 0, text::kInvalid, 1},
        {"\xC0\xAF", 0, text::kInvalid, 1},                  // overlong '/'
        {"\xC1\xBF", 0, text::kInvalid, 1},
        {"\xE0\x80\xAF", 0, text::kInvalid, 1},              // overlong, three bytes
        {"\xF0\x8F\xBF\xBF", 0, text::kInvalid, 1},          // overlong, four bytes
        {"\xED\xA0\x80", 0, text::kInvalid, 1},              // surrogate U+D800
        {"\xED\xBF\xBF", 0, text::kInvalid, 1},              // surrogate U+DFFF
        {"\xF4\x90\x80\x80", 0, text::kInvalid, 1},          // U+110000
        {"\xF5\x80\x80\x80", 0, text::kInvalid, 1},
        {"\xFF", 0, text::kInvalid, 1},
        {"\xE2\x82", 0, text::kInvalid, 1},                  // cut at the end
        {"\xF0\x9F\x98", 0, text::kInvalid, 1},
        {"\xE2\x82" "A", 0, text::kInvalid, 1},              // cut by an ASCII byte
        {"x\xE2\x82\xAC", 2, text::kInvalid, 1},             // decoding from inside a sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes) + " at " + std::to_string(c.at));
        const auto got = text::decode_utf8(c.bytes, c.at);
        EXPECT_EQ(std::uint32_t{got.cp}, std::uint32_t{c.cp});
        EXPECT_EQ(got.size, c.size);
    }
}

// Every scalar value encodes to its shortest form and decodes back whole,
// which covers each length boundary of both directions.
TEST(AppendUtf8, RoundTripsEveryScalarValue) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string bytes;
        text::append_utf8(bytes, cp);
        const std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        const auto got = text::decode_utf8(bytes, 0);
        ASSERT_EQ(bytes.size(), want) << std::hex << std::uint32_t{cp};
        ASSERT_EQ(std::uint32_t{got.cp}, std::uint32_t{cp}) << std::hex << std::uint32_t{cp};
        ASSERT_EQ(got.size, want) << std::hex << std::uint32_t{cp};
    }
}

}  // namespace
