#include "cli/flags.hpp"

#include <algorithm>
#include <utility>

#include "text/ascii.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace cli::detail {
namespace {

using text::to_lower;

sys::Error syntax_error(std::string_view word) {
    return sys::Error("parsing " + text::quote(word) + ": invalid syntax");
}
sys::Error range_error(std::string_view word) {
    return sys::Error("parsing " + text::quote(word) + ": value out of range");
}

// Underscores may only sit between digits, or right after a base prefix.
bool underscores_ok(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (to_lower(s[1]) == 'b' || to_lower(s[1]) == 'o' || to_lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = to_lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && to_lower(c) >= 'a' && to_lower(c) <= 'f')) {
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

struct Digits {
    unsigned base;
    std::string_view digits;  // after the base prefix
};

// "0b", "0o" and "0x" name their base; a bare leading 0 means octal.
Digits split_base(std::string_view word) {
    if (word.empty() || word[0] != '0') return {10, word};
    if (word.size() >= 3) {
        switch (to_lower(word[1])) {
            case 'b': return {2, word.substr(2)};
            case 'o': return {8, word.substr(2)};
            case 'x': return {16, word.substr(2)};
        }
    }
    return {8, word.substr(1)};
}

// A digit's value in a base up to 36; none for any other character.
std::optional<unsigned> digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (to_lower(c) >= 'a' && to_lower(c) <= 'z') return static_cast<unsigned>(to_lower(c) - 'a' + 10);
    return std::nullopt;
}

std::string flag_title(const Flag& flag) {
    if (flag.shorthand != '\0') return std::string("-") + flag.shorthand + ", --" + flag.name;
    return "--" + flag.name;
}

// Stores a value that was read well, when apply is set.
template <class T>
sys::Status store(const sys::Result<T>& read, T* target, bool apply) {
    if (!read.ok()) return read.error();
    if (apply) *target = read.value();
    return {};
}

// set_flag without the flag's name in the reason.
sys::Status read_into(const Flag& flag, const std::string& value, bool apply) {
    switch (flag.type) {
        case FlagType::string:
            return store(sys::Result<std::string>(value), std::get<std::string*>(flag.target), apply);
        case FlagType::boolean:
            return store(read_bool(value), std::get<bool*>(flag.target), apply);
        case FlagType::uint16:
            return store(read_uint16(value), std::get<std::uint16_t*>(flag.target), apply);
    }
    return {};
}

// One parse in progress: the words, the next one to read, what has been
// found so far. Each step returns false when the parse stops.
struct Parse {
    Parse(const std::vector<const Flag*>& flags, const std::vector<std::string>& words, bool apply)
        : flags(flags), words(words), apply(apply) {}

    const std::vector<const Flag*>& flags;
    const std::vector<std::string>& words;
    bool apply;
    std::size_t next = 0;
    ParseResult result;

    bool more() const { return next < words.size(); }
    const std::string& take() { return words[next++]; }

    bool set(const Flag& flag, const std::string& value) {
        result.status = set_flag(flag, value, apply);
        if (result.status.ok()) result.changed.push_back(&flag);
        return result.status.ok();
    }
    bool fail(std::string message) {
        result.status = sys::Error(std::move(message));
        return false;
    }
    // The words end where the flag's value should be.
    bool missing_value(const Flag& flag, const std::string& where) {
        result.pending = &flag;
        return fail("flag needs an argument: " + where);
    }
};

// "--name", "--name=value" or "--name value".
bool read_long_flag(Parse& p, const std::string& word) {
    const std::string body = word.substr(2);
    if (body[0] == '-' || body[0] == '=') return p.fail("bad flag syntax: " + word);
    const std::size_t eq = body.find('=');
    const std::string name = body.substr(0, eq);
    const Flag* flag = by_name(p.flags, name);
    if (flag == nullptr) return p.fail("unknown flag: --" + name);
    if (eq != std::string::npos) return p.set(*flag, body.substr(eq + 1));
    if (flag->type == FlagType::boolean) return p.set(*flag, "true");
    if (p.more()) return p.set(*flag, p.take());
    return p.missing_value(*flag, word);
}

// A letter of a shorthand group as errors name it: 'p' in -dp.
std::string in_group(char letter, const std::string& group) {
    return quote_letter(static_cast<unsigned char>(letter)) + " in -" + group;
}

// "-abc": bool letters in a row. A letter that takes a value ends the group,
// with the rest of the word ("-pVALUE", "-p=VALUE") or the next word.
bool read_shorthand_group(Parse& p, const std::string& word) {
    const std::string group = word.substr(1);
    for (std::size_t k = 0; k < group.size(); ++k) {
        const Flag* flag = by_shorthand(p.flags, group[k]);
        if (flag == nullptr) return p.fail("unknown shorthand flag: " + in_group(group[k], group));
        const std::string rest = group.substr(k + 1);
        if (rest.size() > 1 && rest[0] == '=') return p.set(*flag, rest.substr(1));
        if (flag->type == FlagType::boolean) {
            if (!p.set(*flag, "true")) return false;
            continue;
        }
        if (!rest.empty()) return p.set(*flag, rest);
        if (p.more()) return p.set(*flag, p.take());
        return p.missing_value(*flag, in_group(group[k], group));
    }
    return true;
}

bool read_word(Parse& p, const std::string& word) {
    if (word.size() < 2 || word[0] != '-') {
        p.result.args.push_back(word);
        return true;
    }
    if (word[1] == '-') return read_long_flag(p, word);
    return read_shorthand_group(p, word);
}

// The flag column of the usage block: "  -p, --port uint16".
std::string usage_name(const Flag& f) {
    std::string name = f.shorthand != '\0' ? std::string("  -") + f.shorthand + ", --" + f.name
                                           : "      --" + f.name;
    if (f.type == FlagType::string) name += " string";
    if (f.type == FlagType::uint16) name += " uint16";
    return name;
}

// The default as the usage block shows it: nothing for a zero value.
std::string default_note(const Flag& f) {
    switch (f.type) {
        case FlagType::string:
            if (!f.default_text.empty()) return " (default " + text::quote(f.default_text) + ")";
            break;
        case FlagType::boolean:
            if (f.default_text != "false") return " (default " + f.default_text + ")";
            break;
        case FlagType::uint16:
            if (f.default_text != "0") return " (default " + f.default_text + ")";
            break;
    }
    return {};
}

}  // namespace

Flag switch_flag(std::string name, char shorthand, std::string usage, bool* target) {
    return Flag{.name = std::move(name),
                .shorthand = shorthand,
                .type = FlagType::boolean,
                .usage = std::move(usage),
                .default_text = "false",
                .target = target};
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

// Go's %q takes a byte as the code point of the same value, so 0xE9 is 'é'.
std::string quote_letter(unsigned char c) {
    std::string letter;
    text::append_utf8(letter, c);
    return text::quote(letter, '\'');
}

sys::Result<std::uint16_t> read_uint16(std::string_view word) {
    if (word.empty()) return syntax_error(word);
    const auto [base, digits] = split_base(word);
    bool underscores = false;
    unsigned long n = 0;
    for (const char c : digits) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        const std::optional<unsigned> d = digit_value(c);
        if (!d || *d >= base) return syntax_error(word);
        // Range is judged digit by digit, so "70000x" is out of range
        // before its bad letter is seen.
        n = n * base + *d;
        if (n > 0xFFFF) return range_error(word);
    }
    if (underscores && !underscores_ok(word)) return syntax_error(word);
    return static_cast<std::uint16_t>(n);
}

sys::Result<bool> read_bool(std::string_view word) {
    for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (word == w) return true;
    }
    for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (word == w) return false;
    }
    return syntax_error(word);
}

sys::Status set_flag(const Flag& flag, const std::string& value, bool apply) {
    const sys::Status read = read_into(flag, value, apply);
    if (read.ok()) return read;
    return sys::Error("invalid argument " + text::quote(value) + " for " + text::quote(flag_title(flag)) +
                      " flag: " + read.error().message());
}

ParseResult parse_flags(const std::vector<const Flag*>& flags, const std::vector<std::string>& words,
                        bool apply) {
    Parse p(flags, words, apply);
    while (p.more()) {
        const std::string& word = p.take();
        if (word == "--") {
            p.result.args.insert(p.result.args.end(), words.begin() + static_cast<long>(p.next), words.end());
            break;
        }
        if (!read_word(p, word)) break;
    }
    return std::move(p.result);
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
        names.push_back(usage_name(*f));
        widest = std::max(widest, names.back().size());
    }
    std::string out;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        out += names[i];
        out.append(widest - names[i].size() + 3, ' ');
        out += flags[i]->usage + default_note(*flags[i]) + '\n';
    }
    return out;
}

}  // namespace cli::detail
