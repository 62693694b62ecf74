#pragma once
// A CONNECT tunnel: the client's connection and one dialled upstream joined
// byte for byte until both directions end, logged with the bytes each way.
#include <boost/asio/awaitable.hpp>

#include "http/server/handler.hpp"
#include "net/dial.hpp"
#include "sys/error.hpp"

namespace proxy {

boost::asio::awaitable<sys::Status> tunnel(const net::DialFunc& dial, http::ResponseWriter& w, http::Request& r);

}  // namespace proxy
