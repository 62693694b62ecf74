#pragma once
// The request-target of a request line as a URL.
#include <optional>
#include <string_view>

#include "http/request.hpp"

namespace http {

// Absolute-form, origin-form ("/..."), asterisk-form ("*"), and for CONNECT
// the authority-form (host:port) or a path. Nothing when the target is not a
// valid one of these.
std::optional<Url> parse_request_target(std::string_view method, std::string_view target);

}  // namespace http
