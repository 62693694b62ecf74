// Which characters are shown as they are. The table is generated, so the
// cases pin the classes whose answer matters and the edges of the ranges;
// the last test checks every code point against the Unicode data itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "text/printable.hpp"
#include "text/printable_table.hpp"

namespace {

struct Case {
    char32_t cp;
    bool printable;
    const char* what;
};

TEST(IsPrintable, ByClassOfCharacter) {
    const Case cases[] = {
        {'a', true, "ASCII letter"},
        {'~', true, "ASCII symbol"},
        {' ', true, "the ASCII space"},
        {0x00, false, "NUL"},
        {0x1F, false, "C0 control"},
        {0x7F, false, "DEL"},
        {0x85, false, "C1 control (NEL)"},
        {0xE9, true, "Latin-1 letter"},
        {0x0301, true, "combining acute accent (Mn)"},
        {0x0903, true, "spacing mark (Mc)"},
        {0x20DD, true, "enclosing circle (Me)"},
        {0x0661, true, "Arabic-Indic digit"},
        {0x00A0, false, "no-break space"},
        {0x2000, false, "en quad"},
        {0x3000, false, "ideographic space"},
        {0x2028, false, "line separator"},
        {0x2029, false, "paragraph separator"},
        {0x00AD, false, "soft hyphen (Cf)"},
        {0x200B, false, "zero width space (Cf)"},
        {0xFEFF, false, "byte order mark (Cf)"},
        {0xE0001, false, "language tag (Cf)"},
        {0xE000, false, "private use"},
        {0xF0000, false, "private use, plane 15"},
        {0x10FFFD, false, "private use, plane 16"},
        {0x0378, false, "unassigned"},
        {0xFFFE, false, "noncharacter"},
        {0x10FFFF, false, "noncharacter, last code point"},
        {0xD800, false, "surrogate"},
        {0x110000, false, "beyond Unicode"},
        {0xFFFD, true, "replacement character (So)"},
        {0x1F600, true, "emoji above U+FFFF"},
        {0x4E00, true, "CJK ideograph, inside a First/Last pair"},
        {0x3400, true, "first of CJK Extension A"},
        {0x4DBF, true, "last of CJK Extension A"},
        {0x4DC0, true, "hexagram symbol right after it"},
        {0xD7A3, true, "last Hangul syllable"},
        {0xD7A4, false, "just past the Hangul syllables"},
        {0x31350, true, "CJK Extension H, new in Unicode 15"},
        {0x323AF, true, "last of CJK Extension H"},
        {0x323B0, false, "just past it"},
        {0xE01EF, true, "last variation selector, the table's end"},
        {0xE01F0, false, "just past the table's end"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_printable(c.cp), c.printable)
            << c.what << std::hex << " U+" << static_cast<long>(c.cp);
    }
}

// The lookup is a binary search: it needs ranges in order, apart and not
// touching (touching ones would mean the generator failed to merge).
TEST(PrintableTable, RangesAreSortedApartAndMerged) {
    ASSERT_GT(text::detail::kPrintableRangeCount, 0u);
    for (std::size_t i = 0; i < text::detail::kPrintableRangeCount; ++i) {
        const auto& r = text::detail::kPrintableRanges[i];
        EXPECT_LE(std::uint32_t{r.first}, std::uint32_t{r.last}) << i;
        if (i > 0) {
            const std::uint32_t previous_end = text::detail::kPrintableRanges[i - 1].last;
            EXPECT_GT(std::uint32_t{r.first}, previous_end + 1) << i;
        }
    }
}

// Unicode data as installed by scripts/install-deps.sh (Debian's
// unicode-data). It checks the generator and the lookup together, for every
// code point; a different installed version has its own answers, so the
// test is skipped then rather than failed.
constexpr const char* kUnicodeDir = "/usr/share/unicode/";

std::string installed_version() {
    std::ifstream age(std::string(kUnicodeDir) + "DerivedAge.txt");
    std::string first;
    std::getline(age, first);
    std::smatch m;
    if (!std::regex_search(first, m, std::regex(R"(DerivedAge-([0-9.]+)\.txt)"))) return "";
    return m[1];
}

TEST(PrintableTable, MatchesTheInstalledUnicodeData) {
    const std::string version = installed_version();
    if (version.empty()) GTEST_SKIP() << "no Unicode data in " << kUnicodeDir;
    if (version != text::detail::kUnicodeVersion)
        GTEST_SKIP() << "installed Unicode " << version << ", table from " << text::detail::kUnicodeVersion;

    std::ifstream data(std::string(kUnicodeDir) + "UnicodeData.txt");
    ASSERT_TRUE(data) << "cannot read UnicodeData.txt";
    std::vector<bool> graphic(0x110000, false);
    std::string line;
    long open = -1;  // the code point of a pending "<..., First>" line
    while (std::getline(data, line)) {
        std::istringstream fields(line);
        std::string code, name, category;
        std::getline(fields, code, ';');
        std::getline(fields, name, ';');
        std::getline(fields, category, ';');
        const long cp = std::stol(code, nullptr, 16);
        if (name.ends_with(", First>")) {
            open = cp;
            continue;
        }
        const long first = name.ends_with(", Last>") ? open : cp;
        ASSERT_GE(first, 0) << line;
        open = -1;
        if (category.empty() || std::string("LMNPS").find(category[0]) == std::string::npos) continue;
        for (long c = first; c <= cp; ++c) graphic[c] = true;
    }
    int wrong = 0;
    for (char32_t cp = 0; cp < 0x110000 && wrong < 20; ++cp) {
        const bool want = graphic[cp] || cp == ' ';
        if (text::is_printable(cp) != want) {
            ADD_FAILURE() << std::hex << "U+" << static_cast<long>(cp) << " should " << (want ? "" : "not ")
                          << "be printable";
            ++wrong;
        }
    }
}

}  // namespace
