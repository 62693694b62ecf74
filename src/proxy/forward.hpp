#pragma once
// Plain forwarding: the request goes to its origin through the transport and
// the response comes back as it arrives, logged with its size and time.
#include <boost/asio/awaitable.hpp>

#include "http/client/transport.hpp"
#include "http/server/handler.hpp"
#include "sys/error.hpp"

namespace proxy {

boost::asio::awaitable<sys::Status> forward(http::Transport& transport, http::ResponseWriter& w, http::Request& r);

}  // namespace proxy
