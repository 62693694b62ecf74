#pragma once
// The server host-key check against an OpenSSH known_hosts file.
#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

// Passes (ok()) only when the file lists exactly `key_blob` for this host
// and port, or, when the server presented a certificate (`ca_blob` not
// empty), lists `ca_blob` under @cert-authority for this host. A key listed
// under @revoked, for any host, always fails. The entry is looked up as
// `host` for port 22 and as "[host]:port" otherwise; host names compare
// without regard to case. Entries may use wildcards (*, ?), negation (!)
// and hashed names (|1|salt|hash).
//
// Messages, <name> being the looked-up name:
//   "ssh: host key for <name> not found in known_hosts"
//   "ssh: host key for <name> does not match the one in known_hosts"
//   "ssh: host key for <name> is revoked in known_hosts"
//   "ssh: host certificate for <name> is not signed by a certificate authority in known_hosts"
//   "ssh: cannot check the host key for <name>: open <path>: <system message>"
sys::Status check_known_host(const std::string& path, std::string_view host, std::uint16_t port, ByteView key_blob,
                             ByteView ca_blob);

// The name that entries are looked up by: "host", or "[host]:port" when
// the port is not 22.
std::string known_hosts_name(std::string_view host, std::uint16_t port);

}  // namespace ssh
