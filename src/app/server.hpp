#pragma once
// The SSH connection's settings and the start of the proxy service.
#include <cstdint>
#include <string>

#include "sys/error.hpp"

namespace app {

struct Ssh {
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::string key_file;

    // Connects to the SSH server, then serves proxy clients on host:port.
    // Returns only when something fails.
    sys::Error StartHttpProxyServer(const std::string& listen_host, std::uint16_t listen_port) const;

    // The equivalent OpenSSH command for a SOCKS proxy, shown as a hint.
    std::string socks5(const std::string& listen_address) const;
};

}  // namespace app
