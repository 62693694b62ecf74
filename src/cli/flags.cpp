#include "cli/flag.hpp"

#include <algorithm>
#include <utility>

#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace cli::detail {
namespace {

unsigned char lower(unsigned char c) { return c | 0x20; }

std::string syntax_error(std::string_view word) { return "parsing " + text::quote(word) + ": invalid syntax"; }
std::string range_error(std::string_view word) { return "parsing " + text::quote(word) + ": value out of range"; }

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

// Go's %q takes a byte as the code point of the same value, so 0xE9 is 'é'.
std::string quote_letter(unsigned char c) {
    std::string letter;
    text::append_utf8(letter, c);
    return text::quote(letter, '\'');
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
    return "invalid argument " + text::quote(value) + " for " + text::quote(flag_title(flag)) +
           " flag: " + *reason;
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
                if (!f.default_text.empty()) out += " (default " + text::quote(f.default_text) + ")";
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
