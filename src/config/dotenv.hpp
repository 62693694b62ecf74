#pragma once
// A small reader for dotenv files: NAME=VALUE lines.
//
// Blank lines and lines starting with '#' are skipped; a line may start with
// "export ". Whitespace around the name and around an unquoted value is
// trimmed, and in an unquoted value " #" starts a comment. A value in single
// quotes is taken literally; one in double quotes understands \n, \r, \t,
// \" and \\. After a closing quote only whitespace or a comment may follow.
// A name starts with a letter or '_' and goes on with letters, digits, '_',
// '.' or '-'. A line without '=', with an invalid name or with a broken
// quote fails the whole file. A later line wins over an earlier one.
#include <map>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace config {

// Every NAME mapped to its VALUE, or the fault of the first broken line.
sys::Result<std::map<std::string, std::string>> parse_dotenv(std::string_view content);

}  // namespace config
