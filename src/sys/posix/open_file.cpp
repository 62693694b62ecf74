/*
 * Opens a file by handing the path's bytes to fopen unchanged; null means failure.
 */
#include "sys/files.hpp"

namespace sys {

std::FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

}  // namespace sys
