/*
 * Adapts the SSH client to the dial interface: it checks the network name, splits the address and
 * opens a channel to that host and port.
 */
#include "app/ssh_dial.hpp"

#include <string>

#include "logging/logger.hpp"
#include "sys/host_port.hpp"

namespace app {

namespace asio = boost::asio;

net::DialFunc make_ssh_dial(std::shared_ptr<ssh::Client> client) {
    // The coroutine reads `client` from the closure, so the DialFunc must outlive a running dial.
    return [client](std::string network, std::string address) -> asio::awaitable<sys::Result<net::Conn>> {
        logging::debug("dial", {{"network", network}, {"address", address}});
        if (network != "tcp" && network != "tcp4" && network != "tcp6")
            co_return sys::Error("ssh: unsupported protocol: " + network);
        auto split = sys::split_host_port(address);
        if (!split) co_return split.error();
        auto port = sys::parse_port(split->port);
        if (!port) co_return port.error();
        co_return co_await client->open_direct_tcpip(split->host, port.value());
    };
}

}  // namespace app
