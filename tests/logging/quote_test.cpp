#include <gtest/gtest.h>

#include <string>

#include "logging/quote.hpp"

namespace {

struct Case {
    std::string in;
    std::string out;  // what follows "key="
};

class QuoteTest : public ::testing::TestWithParam<Case> {};

TEST_P(QuoteTest, WritesValueBareOrQuoted) {
    std::string out;
    logging::append_value(out, GetParam().in);
    EXPECT_EQ(out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Values, QuoteTest,
    ::testing::Values(
        // Bare: printable text, backslash and DEL alone, non-ASCII letters and symbols.
        Case{"plain", "plain"}, Case{"//192.0.2.10:443", "//192.0.2.10:443"}, Case{"a\\b", "a\\b"},
        Case{"del\x7f", "del\x7f"}, Case{"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
        Case{"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
        // Quoted: empty, blank, '=', double quote.
        Case{"", "\"\""}, Case{"a b", "\"a b\""}, Case{"k=v", "\"k=v\""}, Case{"say \"hi\"", "\"say \\\"hi\\\"\""},
        // A backslash inside a quoted text gets its own backslash.
        Case{"a\\ b", "\"a\\\\ b\""},
        // Control characters: named escapes, then \x.
        Case{"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""}, Case{std::string("nul\0", 4), "\"nul\\x00\""},
        Case{"\x1b[0m", "\"\\x1b[0m\""},
        // DEL inside a text quoted for another reason is escaped.
        Case{"a \x7f", "\"a \\x7f\""},
        // Invalid UTF-8: each bad byte as \x; U+FFFD itself forces quotes but stays.
        Case{"bad\xff", "\"bad\\xff\""}, Case{"\xc3", "\"\\xc3\""}, Case{"\xe2\x82", "\"\\xe2\\x82\""},
        Case{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
        Case{"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
        Case{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        // Unicode white space and other non-graphic characters.
        Case{"a\xc2\xa0z", "\"a\\u00a0z\""}, Case{"\xe3\x80\x80", "\"\\u3000\""}, Case{"\xc2\x85", "\"\\u0085\""},
        Case{"zw\xe2\x80\x8bj", "\"zw\\u200bj\""},  // format character
        Case{"\xf3\xa0\x80\x81", "\"\\U000e0001\""},    // tag character above U+FFFF
        Case{"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""}));  // unassigned, private

TEST(QuoteKeys, FollowTheSameRule) {
    EXPECT_FALSE(logging::needs_quoting("reason"));
    EXPECT_TRUE(logging::needs_quoting("two words"));
}

}  // namespace
