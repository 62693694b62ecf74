#pragma once
// Files named by UTF-8 paths on every platform.
#include <string>

#include "sys/error.hpp"

namespace sys {

// The whole file at a UTF-8 path. Errors read "open <path>: <reason>" or
// "read <path>: <reason>", the reason in the system's words.
Result<std::string> read_file(const std::string& path);

}  // namespace sys
