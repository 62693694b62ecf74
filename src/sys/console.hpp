#pragma once
// Standard output and standard error as the program uses them.
#include <string_view>

namespace sys {

// Output leaves byte for byte (no LF to CRLF on Windows), and a write to a
// pipe whose reader is gone fails instead of ending the process (stderr
// piped into a pager that quit, say).
void prepare_standard_streams();

// Hands the bytes to standard error in one call where the system allows,
// so lines written by concurrent tasks never interleave. A Windows console
// gets the text as UTF-16, so non-ASCII letters show whatever its code
// page; a pipe or file gets the bytes as they are. Failures are ignored: a
// closed or full stderr must never take the proxy down.
void write_stderr(std::string_view bytes);

}  // namespace sys
