/*
 * Opens a file through _wfopen, which needs both path and mode as wide strings.
 */
#include "sys/files.hpp"

#include "sys/windows/wide.hpp"

namespace sys {

std::FILE* open_file(const std::string& path, const char* mode) {
    return _wfopen(windows::to_wide(path).c_str(), windows::to_wide(mode).c_str());
}

}  // namespace sys
