#include "logging/quote.hpp"

#include "text/printable.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace logging {

// Bare text must read back as one value: no blank, '=' or '"' that would
// split or open it, nothing that would print as something else. U+FFFD
// forces quotes because bare it cannot be told from a bad byte replaced by
// the terminal. A backslash or DEL alone is left bare: it splits nothing.
bool needs_quoting(std::string_view text) {
    if (text.empty()) return true;
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, size] = text::decode_utf8(text, i);
        if (cp == text::kInvalid || cp == ' ' || cp == '=' || cp == '"' || cp == 0xFFFD) return true;
        if (cp != 0x7F && !text::is_printable(cp)) return true;
        i += size;
    }
    return false;
}

void append_value(std::string& out, std::string_view text) {
    if (needs_quoting(text)) out += text::quote(text);
    else out.append(text);
}

}  // namespace logging
