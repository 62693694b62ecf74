#pragma once
// One UTF-8 decoder and encoder for every part of the program that looks at
// characters rather than bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// What decode returns for a byte that starts no valid sequence.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
    char32_t cp;       // kInvalid for a bad byte
    std::size_t size;  // bytes used, 1 for a bad byte
};

// Decodes the sequence at text[i] (i < text.size()). Overlong forms,
// surrogates, values above U+10FFFF, stray continuation bytes and cut
// sequences are invalid, one byte at a time, so the caller can show each
// bad byte and go on.
Decoded decode_utf8(std::string_view text, std::size_t i);

// Appends cp (at most U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace text
