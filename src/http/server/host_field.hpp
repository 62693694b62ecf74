#pragma once
// Whether a Host field value is one a server may act on.
#include <string_view>

namespace http {

// `uri-host [ ":" port ]`: a registered name, an IPv4 address or a bracketed
// IP literal, then an optional port of at most 65535. An empty value is
// valid (a client sends it when the target has no authority).
bool valid_host_field(std::string_view value);

}  // namespace http
