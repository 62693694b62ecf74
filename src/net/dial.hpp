#pragma once
// How upstream connections are made: a function from a network ("tcp",
// "tcp4", "tcp6") and a "host:port" address to a connection. The program
// dials over SSH channels; tests dial plain TCP.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "net/conn.hpp"
#include "sys/error.hpp"

namespace net {

using DialFunc = std::function<boost::asio::awaitable<sys::Result<Conn>>(std::string network, std::string address)>;

}  // namespace net
