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

#include "sys/error.hpp"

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

// A bool flag that defaults to false, like the ones the parser adds itself.
Flag switch_flag(std::string name, char shorthand, std::string usage, bool* target);

// Quotes one letter the way Go's %q does for a byte: 'x'. Text is quoted
// with text::quote.
std::string quote_letter(unsigned char c);

// Number and bool readers. A failure carries the reason, e.g.
// parsing "x": invalid syntax.
sys::Result<std::uint16_t> read_uint16(std::string_view word);
sys::Result<bool> read_bool(std::string_view word);

// Checks a value against the flag's type and, when apply is set, stores it
// in the flag's target. A failure carries the full error message.
sys::Status set_flag(const Flag& flag, const std::string& value, bool apply);

struct ParseResult {
    std::vector<std::string> args;     // positional arguments in order
    std::vector<const Flag*> changed;  // flags given, in the order met
    sys::Status status;                // the first bad word stops the parse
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

// The flag of that long name, or of that shorthand; null if none.
const Flag* by_name(const std::vector<const Flag*>& flags, std::string_view name);
const Flag* by_shorthand(const std::vector<const Flag*>& flags, char c);

// One line per flag, sorted by long name, usage texts aligned. Ends with a
// line feed unless empty; not yet trimmed.
std::string flag_usages(std::vector<const Flag*> flags);

// Sorted by long name (byte order).
std::vector<const Flag*> sorted(std::vector<const Flag*> flags);

}  // namespace detail
}  // namespace cli
