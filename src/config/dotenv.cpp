#include "config/dotenv.hpp"

namespace config {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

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
    rest = trim(rest);
    return rest.empty() || rest.front() == '#';
}

std::optional<std::string> parse_value(std::string_view raw) {
    std::string_view v = trim(raw);
    if (v.empty()) return std::string();
    char quote = v.front();
    if (quote == '\'') {
        auto end = v.find('\'', 1);
        if (end == std::string_view::npos || !only_comment(v.substr(end + 1))) return std::nullopt;
        return std::string(v.substr(1, end - 1));
    }
    if (quote == '"') {
        std::string out;
        for (std::size_t i = 1; i < v.size(); ++i) {
            char c = v[i];
            if (c == '"') {
                if (!only_comment(v.substr(i + 1))) return std::nullopt;
                return out;
            }
            if (c == '\\' && i + 1 < v.size()) {
                char e = v[++i];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    default: out += '\\'; out += e; break;
                }
                continue;
            }
            out += c;
        }
        return std::nullopt;  // no closing quote
    }
    // Unquoted: a '#' after a blank starts a comment, so URLs with '#' survive.
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '#' && is_blank(v[i - 1])) {
            v = v.substr(0, i);
            break;
        }
    }
    return std::string(trim(v));
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse_dotenv(std::string_view text,
                                                                std::string* error) {
    std::map<std::string, std::string> out;
    std::size_t number = 0;
    auto fail = [&](const char* what) -> std::optional<std::map<std::string, std::string>> {
        if (error) *error = "line " + std::to_string(number) + ": " + what;
        return std::nullopt;
    };
    while (!text.empty()) {
        ++number;
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.substr(0, 7) == "export ") line = trim(line.substr(7));

        auto eq = line.find('=');
        if (eq == std::string_view::npos) return fail("no '='");
        std::string_view name = trim(line.substr(0, eq));
        if (!valid_name(name)) return fail("invalid name");
        auto value = parse_value(line.substr(eq + 1));
        if (!value) return fail("unterminated or trailing text after quoted value");
        out[std::string(name)] = std::move(*value);
    }
    return out;
}

}  // namespace config
