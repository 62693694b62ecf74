/*
 * Reads dotenv text line by line into a sorted map. parse_dotenv cuts off one line at a time,
 * read_line splits it into name and value, and parse_value chooses the quoting rule by the first
 * character. Since lines are split before quotes are looked at, a quoted value cannot span lines.
 * The first bad line ends the parse, and the entries gathered so far are dropped.
 */
#include "config/dotenv.hpp"

#include <optional>

#include "text/ascii.hpp"

namespace config {
namespace {

using Entries = std::map<std::string, std::string>;

constexpr const char* kBadQuote = "unterminated or trailing text after quoted value";

bool is_blank(char c) { return text::kBlanks.find(c) != std::string_view::npos; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_name(std::string_view name) {
    if (name.empty() || !(is_letter(name[0]) || name[0] == '_')) return false;
    for (char c : name) {
        if (!(is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '-')) return false;
    }
    return true;
}

// What may follow a closing quote: nothing, blanks, or a comment.
bool only_comment(std::string_view rest) {
    rest = text::trim(rest);
    return rest.empty() || rest.front() == '#';
}

// 'literal text'
sys::Result<std::string> single_quoted(std::string_view v) {
    // The search starts at 1 to skip the opening quote. For 'a b' the closing one is at 4, so
    // three characters are taken. With no escapes here, such a value can't contain a single quote.
    const auto end = v.find('\'', 1);
    if (end == std::string_view::npos || !only_comment(v.substr(end + 1))) return sys::Error(kBadQuote);
    return std::string(v.substr(1, end - 1));
}

// What an escape stands for; none for one that stays as written.
std::optional<char> unescaped(char e) {
    switch (e) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case '"': return '"';
        case '\\': return '\\';
    }
    return std::nullopt;
}

// "text with \n, \r, \t, \" and \\"; any other escape stays as written.
sys::Result<std::string> double_quoted(std::string_view v) {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '"') {
            if (!only_comment(v.substr(i + 1))) return sys::Error(kBadQuote);
            return out;
        }
        if (c == '\\' && i + 1 < v.size()) {
            // The increment consumes the escaped character, so \" does not end the value. An
            // unknown escape such as \d keeps both its characters.
            const char e = v[++i];
            if (const auto meant = unescaped(e)) {
                out += *meant;
            } else {
                out += '\\';
                out += e;
            }
            continue;
        }
        out += c;
    }
    return sys::Error(kBadQuote);  // no closing quote
}

// Unquoted: a '#' after a blank starts a comment, so URLs with '#' survive.
std::string unquoted(std::string_view v) {
    // In "x#1 #note" the first '#' follows an 'x' and is kept; the one at index 4 follows a blank,
    // so the value is "x#1".
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '#' && is_blank(v[i - 1])) return std::string(text::trim(v.substr(0, i)));
    }
    return std::string(v);
}

sys::Result<std::string> parse_value(std::string_view raw) {
    const std::string_view v = text::trim(raw);
    if (v.empty()) return std::string();
    if (v.front() == '\'') return single_quoted(v);
    if (v.front() == '"') return double_quoted(v);
    return unquoted(v);
}

// One line into out; blank and comment lines add nothing.
sys::Status read_line(std::string_view line, Entries& out) {
    line = text::trim(line);
    if (line.empty() || line.front() == '#') return {};
    // The second trim allows extra blanks between "export" and the name.
    if (line.substr(0, 7) == "export ") line = text::trim(line.substr(7));

    // The first '=' splits the line, so a value may itself contain '='.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return sys::Error("no '='");
    const std::string_view name = text::trim(line.substr(0, eq));
    if (!valid_name(name)) return sys::Error("invalid name");
    auto value = parse_value(line.substr(eq + 1));
    if (!value) return value.error();
    out[std::string(name)] = std::move(*value);
    return {};
}

}  // namespace

sys::Result<Entries> parse_dotenv(std::string_view content) {
    Entries out;
    // Blank and comment lines are counted too, so the number in an error matches the file.
    for (std::size_t number = 1; !content.empty(); ++number) {
        const auto nl = content.find('\n');
        std::string_view line = content.substr(0, nl);
        content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
        // Drops the carriage return of a CRLF line end.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (const sys::Status read = read_line(line, out); !read.ok()) {
            return sys::Error("line " + std::to_string(number) + ": " + read.error().message());
        }
    }
    return out;
}

}  // namespace config
