/*
 * Puts a status code and its optional reason into one string, with a quick path for codes from
 * zero up and snprintf for negative ones.
 */
#include "http/status_text.hpp"

#include <charconv>
#include <cstdio>

namespace http {

std::string status_text(int code, std::string_view reason) {
    char digits[16];
    std::string out;
    out.reserve(4 + reason.size());
    if (code >= 0) {
        // Every response's status line passes here: no printf for three digits.
        const std::size_t n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, code).ptr - digits);
        // Pads short codes: 7 has n = 1 and becomes "007", while 1000 keeps its four digits.
        if (n < 3) out.append(3 - n, '0');
        out.append(digits, n);
    } else {
        std::snprintf(digits, sizeof digits, "%03d", code);
        out = digits;
    }
    if (!reason.empty()) {
        out += ' ';
        out += reason;
    }
    return out;
}

}  // namespace http
