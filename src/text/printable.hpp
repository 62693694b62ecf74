#pragma once
// Which characters may be shown as they are, without ICU or a locale: the
// same answer on every platform, from the Unicode data the table was made of.
namespace text {

// Letters, marks, numbers, punctuation, symbols (general categories L, M, N,
// P, S) and the ASCII space: what Go's strconv.IsPrint accepts. Other
// spaces, controls, format characters, private use, surrogates and
// unassigned code points are not printable.
bool is_printable(char32_t cp);

}  // namespace text
