#include "text/printable.hpp"

#include <algorithm>

#include "text/printable_table.hpp"

namespace text {

bool is_printable(char32_t cp) {
    // ASCII is most of what is quoted; answer it without the search.
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    const detail::CodeRange* begin = detail::kPrintableRanges;
    const detail::CodeRange* end = begin + detail::kPrintableRangeCount;
    // The first range that ends at or after cp is the only one that can hold it.
    const auto* r = std::lower_bound(begin, end, cp, [](const detail::CodeRange& range, char32_t c) {
        return range.last < c;
    });
    return r != end && r->first <= cp;
}

}  // namespace text
