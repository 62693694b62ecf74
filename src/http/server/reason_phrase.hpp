#pragma once
// Reason phrases of the HTTP status code registry.
#include <string>
#include <string_view>

namespace http {

// The registered reason phrase, or empty for a code without one.
std::string_view reason_phrase(int code);

// "200 OK"; a code without a registered phrase reads "299 status code 299".
std::string status_line_text(int code);

}  // namespace http
