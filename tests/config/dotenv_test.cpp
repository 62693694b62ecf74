/*
 * Runs parse_dotenv over a table of short texts, each paired with the exact map it must give, or
 * with nothing when parsing must fail. One bad line fails the whole text: "A=1" followed by
 * "JUSTNAME" gives an error, not a map holding A.
 */
#include "config/dotenv.hpp"

#include <gtest/gtest.h>

namespace {

using Map = std::map<std::string, std::string>;

struct Case {
    const char* name;
    const char* text;
    std::optional<Map> expected;  // nothing: the file fails
};

// A # inside a word belongs to the value, so x#y stays whole, while "1 # note" gives 1. The raw
// literal in the escapes row hands the parser a backslash and a letter: \n and \t become control
// characters, but the unknown \z keeps its backslash. Single quotes leave such pairs alone.
const Case kCases[] = {
    {"plain", "A=1\nB=two\n", Map{{"A", "1"}, {"B", "two"}}},
    {"no final newline", "A=1", Map{{"A", "1"}}},
    {"crlf", "A=1\r\nB=2\r\n", Map{{"A", "1"}, {"B", "2"}}},
    {"blank and comment lines", "\n  \n# c\n   # indented\nA=1\n", Map{{"A", "1"}}},
    {"trimmed name and value", "  A  =  spaced value \t\n", Map{{"A", "spaced value"}}},
    {"empty value", "A=\nB=  \n", Map{{"A", ""}, {"B", ""}}},
    {"export prefix", "export A=1\nexport   B = 2\n", Map{{"A", "1"}, {"B", "2"}}},
    {"name export", "export=1\n", Map{{"export", "1"}}},
    {"first '=' splits", "A=b=c\n", Map{{"A", "b=c"}}},
    {"inline comment", "A=1 # note\nB=x#y\n", Map{{"A", "1"}, {"B", "x#y"}}},
    {"single quotes literal", "A='  a \\n $B # x '\n", Map{{"A", "  a \\n $B # x "}}},
    {"double quote escapes", R"(A="l1\nl2\t\"q\" \\ \z")", Map{{"A", "l1\nl2\t\"q\" \\ \\z"}}},
    {"comment after quote", "A=\"x\" # c\nB='y'  \n", Map{{"A", "x"}, {"B", "y"}}},
    {"empty quotes", "A=\"\"\nB=''\n", Map{{"A", ""}, {"B", ""}}},
    {"name characters", "_a.b-c9=1\n", Map{{"_a.b-c9", "1"}}},
    {"later wins", "A=1\nA=2\n", Map{{"A", "2"}}},
    {"empty file", "", Map{}},

    {"no equals", "A=1\nJUSTNAME\n", std::nullopt},
    {"export without equals", "export A\n", std::nullopt},
    {"empty name", "=1\n", std::nullopt},
    {"name starts with digit", "1A=1\n", std::nullopt},
    {"name with blank", "A B=1\n", std::nullopt},
    {"name with symbol", "A$=1\n", std::nullopt},
    {"unterminated double", "A=\"open\n", std::nullopt},
    {"unterminated single", "A='open\n", std::nullopt},
    {"text after quote", "A=\"x\"y\n", std::nullopt},
};

TEST(Dotenv, Grammar) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto got = config::parse_dotenv(c.text);
        if (c.expected) {
            // ASSERT leaves the test at once, so the next line never dereferences a failed result.
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_FALSE(got.error().message().empty());
        }
    }
}

}  // namespace
