#pragma once
// Splitting and joining "host:port" texts. An IPv6 literal stands in
// brackets; errors read "address <text>: <reason>".
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace sys {

struct HostPort {
    std::string host;  // brackets removed
    std::string port;  // as written, not yet a number
};

Result<HostPort> split_host_port(std::string_view address);

// A decimal unsigned number up to 65535; no sign, no base prefix, no names.
Result<std::uint16_t> parse_port(std::string_view text);

}  // namespace sys
