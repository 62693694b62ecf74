#include "app/server.hpp"

#include <cstdio>

namespace app {

sys::Error Ssh::StartHttpProxyServer(const std::string&, std::uint16_t) const {
    return sys::Error("ssh: client not available in this build");
}

std::string Ssh::socks5(const std::string& listen_address) const {
    return "ssh -f -p " + std::to_string(port) + " -i " + key_file + " -D " + listen_address + " -CqTnN " + user + "@" +
           host;
}

}  // namespace app
