#include "cli/flag.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <utility>

namespace cli::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at text[i]. Returns the code point and its
// length, or -1 and length 1 for a byte that starts no valid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::pair<long, std::size_t> decode(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    std::size_t len = 0;
    long cp = 0;
    long min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return {-1, 1};
    }
    if (i + len > text.size()) return {-1, 1};
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return {-1, 1};
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
    return {cp, len};
}

// Characters the C library calls graphic but that are spaces, format
// controls or private use, which are escaped rather than shown.
bool hidden_character(long cp) {
    static constexpr std::array<std::pair<long, long>, 27> ranges{{
        {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
        {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
    }};
    return std::any_of(ranges.begin(), ranges.end(),
                       [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

bool printable(long cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    if (cp < 0xA0 || hidden_character(cp)) return false;
    // The C.UTF-8 locale carries the Unicode classes; without it, assume a
    // non-ASCII character is printable rather than escape every letter.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return (cp & 0xFFFE) != 0xFFFE;
    return iswgraph_l(static_cast<wint_t>(cp), utf8) != 0;
}

void append_utf8(std::string& out, long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_escaped(std::string& out, long cp, char quote_char) {
    if (cp == quote_char || cp == '\\') {
        out += '\\';
        out += static_cast<char>(cp);
        return;
    }
    if (printable(cp)) {
        append_utf8(out, cp);
        return;
    }
    switch (cp) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
        out += "\\x";
        out += kHex[cp >> 4];
        out += kHex[cp & 0xF];
        return;
    }
    const int digits = cp < 0x10000 ? 4 : 8;
    out += cp < 0x10000 ? "\\u" : "\\U";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

unsigned char lower(unsigned char c) { return c | 0x20; }

std::string syntax_error(std::string_view text) { return "parsing " + quote(text) + ": invalid syntax"; }
std::string range_error(std::string_view text) { return "parsing " + quote(text) + ": value out of range"; }

// Underscores may only sit between digits, or right after a base prefix.
bool underscores_ok(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const unsigned char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

std::string flag_title(const Flag& flag) {
    if (flag.shorthand != '\0') return std::string("-") + flag.shorthand + ", --" + flag.name;
    return "--" + flag.name;
}

const Flag* by_name(const std::vector<const Flag*>& flags, std::string_view name) {
    for (const Flag* f : flags) {
        if (f->name == name) return f;
    }
    return nullptr;
}

const Flag* by_shorthand(const std::vector<const Flag*>& flags, char c) {
    for (const Flag* f : flags) {
        if (f->shorthand != '\0' && f->shorthand == c) return f;
    }
    return nullptr;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, len] = decode(text, i);
        if (cp < 0) {
            const auto byte = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            append_escaped(out, cp, '"');
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string quote_letter(unsigned char c) {
    std::string out = "'";
    append_escaped(out, c, '\'');
    out += '\'';
    return out;
}

std::optional<std::string> read_uint16(std::string_view text, std::uint16_t& out) {
    constexpr unsigned long max = 0xFFFF;
    if (text.empty()) return syntax_error(text);
    std::string_view digits = text;
    unsigned base = 10;
    if (text[0] == '0') {
        if (text.size() >= 3 && lower(text[1]) == 'b') {
            base = 2, digits.remove_prefix(2);
        } else if (text.size() >= 3 && lower(text[1]) == 'o') {
            base = 8, digits.remove_prefix(2);
        } else if (text.size() >= 3 && lower(text[1]) == 'x') {
            base = 16, digits.remove_prefix(2);
        } else {
            base = 8, digits.remove_prefix(1);
        }
    }
    bool underscores = false;
    unsigned long n = 0;
    for (const unsigned char c : digits) {
        unsigned d = 0;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = lower(c) - 'a' + 10;
        } else {
            return syntax_error(text);
        }
        if (d >= base) return syntax_error(text);
        // Range is judged digit by digit, so "70000x" is out of range
        // before its bad letter is seen.
        n = n * base + d;
        if (n > max) return range_error(text);
    }
    if (underscores && !underscores_ok(text)) return syntax_error(text);
    out = static_cast<std::uint16_t>(n);
    return std::nullopt;
}

std::optional<std::string> read_bool(std::string_view text, bool& out) {
    for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == word) {
            out = true;
            return std::nullopt;
        }
    }
    for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == word) {
            out = false;
            return std::nullopt;
        }
    }
    return syntax_error(text);
}

std::optional<std::string> set_flag(const Flag& flag, const std::string& value, bool apply) {
    std::optional<std::string> reason;
    switch (flag.type) {
        case FlagType::string:
            if (apply) *std::get<std::string*>(flag.target) = value;
            break;
        case FlagType::boolean: {
            bool b = false;
            reason = read_bool(value, b);
            if (!reason && apply) *std::get<bool*>(flag.target) = b;
            break;
        }
        case FlagType::uint16: {
            std::uint16_t n = 0;
            reason = read_uint16(value, n);
            if (!reason && apply) *std::get<std::uint16_t*>(flag.target) = n;
            break;
        }
    }
    if (!reason) return std::nullopt;
    return "invalid argument " + quote(value) + " for " + quote(flag_title(flag)) + " flag: " + *reason;
}

ParseResult parse_flags(const std::vector<const Flag*>& flags, const std::vector<std::string>& words,
                        bool apply) {
    ParseResult result;
    const auto set = [&](const Flag& flag, const std::string& value) {
        result.error = set_flag(flag, value, apply);
        if (!result.error) result.changed.push_back(&flag);
        return !result.error;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool last = i + 1 == words.size();
        if (word.size() < 2 || word[0] != '-') {
            result.args.push_back(word);
            continue;
        }
        if (word == "--") {
            result.args.insert(result.args.end(), words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        if (word[1] == '-') {
            const std::string body = word.substr(2);
            if (body[0] == '-' || body[0] == '=') {
                result.error = "bad flag syntax: " + word;
                return result;
            }
            const std::size_t eq = body.find('=');
            const std::string name = body.substr(0, eq);
            const Flag* flag = by_name(flags, name);
            if (flag == nullptr) {
                result.error = "unknown flag: --" + name;
                return result;
            }
            std::string value;
            if (eq != std::string::npos) {
                value = body.substr(eq + 1);
            } else if (flag->type == FlagType::boolean) {
                value = "true";
            } else if (!last) {
                value = words[++i];
            } else {
                result.pending = flag;
                result.error = "flag needs an argument: " + word;
                return result;
            }
            if (!set(*flag, value)) return result;
            continue;
        }
        // A group of shorthands; a letter that takes a value ends the group.
        const std::string group = word.substr(1);
        for (std::size_t k = 0; k < group.size(); ++k) {
            const char c = group[k];
            const Flag* flag = by_shorthand(flags, c);
            if (flag == nullptr) {
                result.error = "unknown shorthand flag: " + quote_letter(static_cast<unsigned char>(c)) +
                               " in -" + group;
                return result;
            }
            const std::string rest = group.substr(k + 1);
            std::string value;
            bool ends_group = true;
            if (rest.size() > 1 && rest[0] == '=') {
                value = rest.substr(1);
            } else if (flag->type == FlagType::boolean) {
                value = "true";
                ends_group = false;
            } else if (!rest.empty()) {
                value = rest;
            } else if (!last) {
                value = words[++i];
            } else {
                result.pending = flag;
                result.error = "flag needs an argument: " + quote_letter(static_cast<unsigned char>(c)) +
                               " in -" + group;
                return result;
            }
            if (!set(*flag, value)) return result;
            if (ends_group) break;
        }
    }
    return result;
}

std::optional<std::size_t> first_positional(const std::vector<const Flag*>& flags,
                                            const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.size() < 2 || word[0] != '-') return i;
        if (word == "--") return std::nullopt;
        if (word[1] == '-') {
            if (word.find('=') != std::string::npos) continue;
            const Flag* flag = by_name(flags, std::string_view(word).substr(2));
            if (flag == nullptr || flag->type != FlagType::boolean) ++i;
            continue;
        }
        for (std::size_t k = 1; k < word.size(); ++k) {
            const Flag* flag = by_shorthand(flags, word[k]);
            if (flag == nullptr) {
                if (word.size() == 2) ++i;  // an unknown flag may want a value
                break;
            }
            if (flag->type == FlagType::boolean && (k + 1 >= word.size() || word[k + 1] != '=')) continue;
            if (k + 1 >= word.size()) ++i;
            break;
        }
    }
    return std::nullopt;
}

std::vector<const Flag*> sorted(std::vector<const Flag*> flags) {
    std::stable_sort(flags.begin(), flags.end(),
                     [](const Flag* a, const Flag* b) { return a->name < b->name; });
    return flags;
}

std::string flag_usages(std::vector<const Flag*> flags) {
    flags = sorted(std::move(flags));
    std::vector<std::string> names;
    std::size_t widest = 0;
    for (const Flag* f : flags) {
        std::string name = f->shorthand != '\0' ? std::string("  -") + f->shorthand + ", --" + f->name
                                                : "      --" + f->name;
        if (f->type == FlagType::string) name += " string";
        if (f->type == FlagType::uint16) name += " uint16";
        widest = std::max(widest, name.size());
        names.push_back(std::move(name));
    }
    std::string out;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const Flag& f = *flags[i];
        out += names[i];
        out.append(widest - names[i].size() + 3, ' ');
        out += f.usage;
        switch (f.type) {
            case FlagType::string:
                if (!f.default_text.empty()) out += " (default " + quote(f.default_text) + ")";
                break;
            case FlagType::boolean:
                if (f.default_text != "false") out += " (default " + f.default_text + ")";
                break;
            case FlagType::uint16:
                if (f.default_text != "0") out += " (default " + f.default_text + ")";
                break;
        }
        out += '\n';
    }
    return out;
}

std::string trim_right(std::string text) {
    const std::size_t end = text.find_last_not_of(" \t\n\v\f\r");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

}  // namespace cli::detail
