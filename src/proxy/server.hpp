#pragma once
// The proxy's HTTP handler and the forwarder behind it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/response_writer.hpp"
#include "http/transport.hpp"
#include "ssh/client.hpp"
#include "sys/error.hpp"

namespace proxy {

// Forwards requests upstream: plain ones through the transport, CONNECT
// requests as tunnels over a channel from the transport's dial function.
class Direct {
public:
    explicit Direct(std::unique_ptr<http::Transport> transport) : transport(std::move(transport)) {}

    // Plain forwarding of an absolute-URL request.
    boost::asio::awaitable<std::optional<sys::Error>> ServeHTTP(http::ResponseWriter& w, http::Request& r);
    // A CONNECT tunnel; returns when both directions have ended.
    boost::asio::awaitable<std::optional<sys::Error>> Connect(http::ResponseWriter& w, http::Request& r);

    const std::unique_ptr<http::Transport> transport;
};

// Dispatch: every request the listener receives comes here.
class Server : public http::Handler {
public:
    Server(std::shared_ptr<ssh::Client> client, std::shared_ptr<Direct> direct)
        : client(std::move(client)), direct(std::move(direct)) {}

    boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

    const std::shared_ptr<ssh::Client> client;
    const std::shared_ptr<Direct> direct;
};

// Reads the key, connects and logs in to the SSH server, and builds the
// dial function, the transport, Direct and Server.
boost::asio::awaitable<sys::Result<std::shared_ptr<Server>>> NewServer(boost::asio::any_io_executor executor,
                                                                      std::string host, std::uint16_t port,
                                                                      std::string user, std::string key_file);

}  // namespace proxy
