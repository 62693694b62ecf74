#pragma once
// The generated table behind is_printable (printable_table.cpp, written by
// scripts/gen-printable-table.py).
#include <cstddef>

namespace text::detail {

struct CodeRange {
    char32_t first;
    char32_t last;  // inclusive
};

// The Unicode version the table was generated from, e.g. "15.0.0".
extern const char kUnicodeVersion[];
// Sorted, disjoint and not adjacent.
extern const CodeRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

}  // namespace text::detail
