/*
 * Lowers ASCII letters and trims character sets without consulting the locale. The trimming
 * functions return views into their argument, so the text behind it must outlive the result.
 */
#include "text/ascii.hpp"

namespace text {

// Bytes outside A to Z pass unchanged, so UTF-8 sequences survive.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower(c);
    return out;
}

std::string_view trim(std::string_view s, std::string_view set) {
    const std::size_t start = s.find_first_not_of(set);
    // Nothing but characters from set, or an empty s, gives an empty view.
    if (start == std::string_view::npos) return {};
    return trim_right(s.substr(start), set);
}

std::string_view trim_right(std::string_view s, std::string_view set) {
    const std::size_t end = s.find_last_not_of(set);
    return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

}  // namespace text
