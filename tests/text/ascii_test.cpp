/*
 * Checks that lowercasing touches only A to Z and that trimming removes only characters from the
 * caller's set.
 */
#include "text/ascii.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AsciiTest, LowerChangesOnlyAsciiCapitals) {
    // '@' and '[' are the neighbours of 'A' and 'Z', so a range one too wide fails here.
    EXPECT_EQ(text::to_lower("Content-TYPE@[Z]"), "content-type@[z]");
    // UTF-8 bytes of "Ä" pass unchanged.
    EXPECT_EQ(text::to_lower("\xC3\x84X"), "\xC3\x84x");
}

TEST(AsciiTest, TrimTakesOnlyTheGivenSet) {
    struct Case {
        // trim must give both; trim_right must give right, with leading blanks kept.
        std::string_view in, set, both, right;
    } cases[] = {
        {" \tv a\t ", text::kBlanks, "v a", " \tv a"},
        {"\r\nv\r\n", text::kBlanks, "\r\nv\r\n", "\r\nv\r\n"},
        {"\r\n v \v\f", text::kWhitespace, "v", "\r\n v"},
        {" \t ", text::kBlanks, "", ""},
        {"", text::kBlanks, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::trim(c.in, c.set), c.both) << c.in;
        EXPECT_EQ(text::trim_right(c.in, c.set), c.right) << c.in;
    }
}

}  // namespace
