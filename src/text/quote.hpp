#pragma once
// Quoting as Go's strconv.Quote does it, for log lines and error messages
// that must show any text, even binary, unambiguously on one line.
#include <string>
#include <string_view>

namespace text {

// text between quote_char (ASCII: '"', or '\'' for a letter), with a
// backslash before quote_char and '\'.
// Printable characters (see is_printable) stay as they are; BEL BS FF LF CR
// HT VT become \a \b \f \n \r \t \v; other controls, DEL and each byte of
// invalid UTF-8 become \xHH; any other character becomes \uHHHH or, above
// U+FFFF, \UHHHHHHHH. Hex digits are lowercase.
std::string quote(std::string_view text, char quote_char = '"');

}  // namespace text
