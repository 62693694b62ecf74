#pragma once
// Windows speaks UTF-16; the program speaks UTF-8.
#include <string>
#include <string_view>

namespace sys::windows {

std::string to_utf8(std::wstring_view text);
std::wstring to_wide(std::string_view text);

}  // namespace sys::windows
