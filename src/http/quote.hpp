#pragma once
#include <string>
#include <string_view>

namespace http {

// A text in double quotes as error messages show it: quotes and backslashes
// escaped, bytes outside printable ASCII as \xNN.
std::string quote(std::string_view text);

}  // namespace http
