/*
 * Builds a quoted, escaped copy one byte at a time, so a multi-byte UTF-8 character becomes
 * several \xNN groups.
 */
#include "http/quote.hpp"

#include <cstdio>

namespace http {

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Four characters and the null: 0x0a gives \x0a.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace http
