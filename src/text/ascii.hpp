#pragma once
// ASCII letter case and trimming, for protocol and file syntax where only
// ASCII counts (header names, key file fields, config keys).
#include <string>
#include <string_view>

namespace text {

// Blanks inside a line: space and tab.
inline constexpr std::string_view kBlanks = " \t";
// Every ASCII white-space character, line ends included.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";

char to_lower(char c);
std::string to_lower(std::string_view s);

// s without the leading and trailing characters found in set.
std::string_view trim(std::string_view s, std::string_view set = kBlanks);
std::string_view trim_right(std::string_view s, std::string_view set = kBlanks);

}  // namespace text
