#pragma once
// Forwards requests upstream: plain ones through the transport, CONNECT
// requests as tunnels over a connection from the transport's dial function.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/client/transport.hpp"
#include "http/server/handler.hpp"
#include "sys/error.hpp"

namespace proxy {

class Direct {
public:
    explicit Direct(std::unique_ptr<http::Transport> transport) : transport(std::move(transport)) {}

    // Plain forwarding of an absolute-URL request.
    boost::asio::awaitable<sys::Status> ServeHTTP(http::ResponseWriter& w, http::Request& r);
    // A CONNECT tunnel; returns when both directions have ended.
    boost::asio::awaitable<sys::Status> Connect(http::ResponseWriter& w, http::Request& r);

    const std::unique_ptr<http::Transport> transport;
};

}  // namespace proxy
