#pragma once
// Whether the key a server presented is the one the user's known_hosts
// lists for it; a host certificate must also be valid for the host now and
// be signed by an authority listed there.
#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/host_key.hpp"
#include "sys/error.hpp"

namespace ssh {

sys::Status check_host_key(const std::string& known_hosts_path, std::string_view host, std::uint16_t port,
                           const HostKey& presented);

}  // namespace ssh
