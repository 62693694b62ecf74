#pragma once
// The status of a response as people read it, on both sides: "200 OK".
#include <string>
#include <string_view>

namespace http {

// The code in three digits, then a blank and the reason when there is one.
std::string status_text(int code, std::string_view reason);

}  // namespace http
