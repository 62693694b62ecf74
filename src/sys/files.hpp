#pragma once
// Files named by UTF-8 paths on every platform.
#include <cstdio>
#include <string>

#include "sys/error.hpp"

namespace sys {

// fopen for a UTF-8 path (Windows' fopen would read it in the ANSI code
// page); nullptr with errno set when it fails.
std::FILE* open_file(const std::string& path, const char* mode);

// The whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> read_file(const std::string& path);

}  // namespace sys
