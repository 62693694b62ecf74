#include "logging/quote.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace logging {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at text[i]; returns kInvalid with size 1 for any
// malformed, overlong, surrogate or out-of-range sequence.
char32_t decode(std::string_view text, std::size_t i, std::size_t& size) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size = 1;
    int len;
    char32_t cp;
    char32_t min;
    if (b0 < 0x80) return b0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return kInvalid;
    if (i + len > text.size()) return kInvalid;
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    size = static_cast<std::size_t>(len);
    return cp;
}

// Letters, marks, numbers, punctuation and symbols print as they are.
bool is_graphic(char32_t cp) {
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER: case U_OTHER_LETTER:
        case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
        case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
        case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
            return true;
        default:
            return false;
    }
}

void append_hex(std::string& out, char prefix, std::uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

bool needs_quoting(std::string_view text) {
    if (text.empty()) return true;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
            ++i;
            continue;
        }
        std::size_t size;
        const char32_t cp = decode(text, i, size);
        if (cp == kInvalid || cp == 0xFFFD || u_isUWhiteSpace(static_cast<UChar32>(cp)) || !is_graphic(cp))
            return true;
        i += size;
    }
    return false;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        std::size_t size;
        const char32_t cp = decode(text, i, size);
        if (cp == kInvalid) {
            append_hex(out, 'x', static_cast<unsigned char>(text[i]), 2);
        } else if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == ' ' || (cp >= 0x21 && cp < 0x7F) || (cp >= 0x80 && is_graphic(cp))) {
            out.append(text.substr(i, size));
        } else {
            switch (cp) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (cp < 0x20 || cp == 0x7F) append_hex(out, 'x', cp, 2);
                    else if (cp < 0x10000) append_hex(out, 'u', cp, 4);
                    else append_hex(out, 'U', cp, 8);
            }
        }
        i += size;
    }
    out += '"';
    return out;
}

void append_value(std::string& out, std::string_view text) {
    if (needs_quoting(text)) out += quote(text);
    else out.append(text);
}

}  // namespace logging
