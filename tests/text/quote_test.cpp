// The exact quoted form of every kind of character, as Go's strconv.Quote
// writes it; logs and command-line errors both show text this way.
#include <gtest/gtest.h>

#include <string>

#include "text/quote.hpp"

namespace {

struct Case {
    std::string in;
    std::string out;
    char quote_char = '"';
};

TEST(Quote, EscapesWhatIsNotPrintable) {
    const Case cases[] = {
        {"", R"("")"},
        {"C:\\Users\\x \"y\"", R"("C:\\Users\\x \"y\"")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        // Letters, marks, symbols and the ASCII space stay, whatever their script
        // or plane; so does U+FFFD, which is a symbol.
        {"José ü 名前 😀 \xEF\xBF\xBD", "\"José ü 名前 😀 \xEF\xBF\xBD\""},
        {"e\xCC\x81", "\"e\xCC\x81\""},  // e + combining acute
        // Other spaces, C1 controls, format characters, separators, private
        // use, noncharacters: \u, or \U above U+FFFF.
        {"\xC2\xA0|\xC2\x85|\xE2\x80\x8B|\xEE\x80\x80|\xE2\x80\xA8",
         R"("\u00a0|\u0085|\u200b|\ue000|\u2028")"},
        {"\xC2\xAD|\xEF\xBB\xBF|\xE3\x80\x80|\xEF\xBF\xBE", R"("\u00ad|\ufeff|\u3000|\ufffe")"},
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"\xF4\x8F\xBF\xBF|\xF0\xB2\x8E\xB0", R"("\U0010ffff|\U000323b0")"},  // unassigned
        // Bytes that are not UTF-8 (a lone continuation byte, a surrogate,
        // an overlong form, a code point past U+10FFFF, a cut sequence) are
        // escaped one by one, and what follows them is read afresh.
        {"\x80|\xED\xA0\x80|\xC0\xAF|\xF4\x90\x80\x80|\xE2\x82",
         R"("\x80|\xed\xa0\x80|\xc0\xaf|\xf4\x90\x80\x80|\xe2\x82")"},
        {"\xE2\x82\xC3\xA9", "\"\\xe2\\x82\xC3\xA9\""},
        // The quote character is a parameter: only it and '\' get a backslash.
        {"'", R"('\'')", '\''},
        {"\"", R"('"')", '\''},
        {"'", R"("'")"},
        {"\xC3\x83", "'\xC3\x83'", '\''},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::quote(c.in, c.quote_char), c.out) << ::testing::PrintToString(c.in);
    }
}

}  // namespace
