/*
 * Puts a text between quote characters and escapes what cannot be shown as it is. The text is
 * decoded one code point at a time; quotes and backslashes get a backslash, printable characters
 * are copied, and the rest becomes a short or hexadecimal escape.
 */
#include "text/quote.hpp"

#include <cstdint>

#include "text/printable.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

// Writes exactly the given number of hex digits, highest first: value 0x1b with 2 digits shifts by
// 4 and then 0, giving 1 and b, so \x1b.
void append_hex(std::string& out, char prefix, std::uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void append_escape(std::string& out, char32_t cp) {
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
    if (cp < 0x20 || cp == 0x7F) append_hex(out, 'x', cp, 2);
    else if (cp < 0x10000) append_hex(out, 'u', cp, 4);
    else append_hex(out, 'U', cp, 8);
}

}  // namespace

std::string quote(std::string_view text, char quote_char) {
    std::string out;
    out.reserve(text.size() + 2);
    out += quote_char;
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, size] = decode_utf8(text, i);
        if (cp == kInvalid) {
            // The cast matters: where char is signed, a byte such as 0xff would otherwise be
            // negative.
            append_hex(out, 'x', static_cast<unsigned char>(text[i]), 2);
        } else if (cp == static_cast<unsigned char>(quote_char) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (is_printable(cp)) {
            // Copies the original bytes, so nothing has to be encoded again.
            out.append(text.substr(i, size));
        } else {
            append_escape(out, cp);
        }
        i += size;
    }
    out += quote_char;
    return out;
}

}  // namespace text
