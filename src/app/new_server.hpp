#pragma once
// Start-up of the proxy service: the key, the SSH login and the pieces the
// handler is built from.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/server.hpp"
#include "sys/error.hpp"

namespace app {

// Reads the key, connects and logs in to the SSH server (its key checked
// against the user's known_hosts), and builds the dial function, the
// transport, Direct and Server.
boost::asio::awaitable<sys::Result<std::shared_ptr<proxy::Server>>> NewServer(boost::asio::any_io_executor executor,
                                                                             std::string host, std::uint16_t port,
                                                                             std::string user, std::string key_file);

}  // namespace app
