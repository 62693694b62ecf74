#pragma once
// Flag declarations and the pieces of the parser that work on flags alone:
// reading values, parsing a word list, and the aligned flag block of the
// usage text. Shared by the command, help and completion code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

enum class FlagType { string, boolean, uint16 };

struct Flag {
    std::string name;
    char shorthand = '\0';  // '\0': none
    FlagType type = FlagType::string;
    std::string usage;
    std::string default_text;  // the default as help shows it
    std::variant<std::string*, bool*, std::uint16_t*> target;
};

namespace detail {

// Quotes one letter the way Go's %q does for a byte: 'x'. Text is quoted
// with text::quote.
std::string quote_letter(unsigned char c);

// Number and bool readers. On failure they return the reason, e.g.
// parsing "x": invalid syntax.
std::optional<std::string> read_uint16(std::string_view text, std::uint16_t& out);
std::optional<std::string> read_bool(std::string_view text, bool& out);

// Checks a value against the flag's type and, when apply is set, stores it
// in the flag's target. Returns the full error message on failure.
std::optional<std::string> set_flag(const Flag& flag, const std::string& value, bool apply);

struct ParseResult {
    std::vector<std::string> args;     // positional arguments in order
    std::vector<const Flag*> changed;  // flags given, in the order met
    std::optional<std::string> error;  // first bad word stops the parse
    // The flag left waiting for its value by the last word, if any (the
    // parse then also reports "flag needs an argument").
    const Flag* pending = nullptr;
};

// Parses words against flags. With apply false nothing is written, which
// completion uses to look at a command line without acting on it.
ParseResult parse_flags(const std::vector<const Flag*>& flags, const std::vector<std::string>& words,
                        bool apply);

// Index of the first positional argument, if there is one before "--".
std::optional<std::size_t> first_positional(const std::vector<const Flag*>& flags,
                                            const std::vector<std::string>& words);

// One line per flag, sorted by long name, usage texts aligned. Ends with a
// line feed unless empty; not yet trimmed.
std::string flag_usages(std::vector<const Flag*> flags);

// Sorted by long name (byte order).
std::vector<const Flag*> sorted(std::vector<const Flag*> flags);

std::string trim_right(std::string text);

}  // namespace detail
}  // namespace cli
