#pragma once
// Opening the server's listening socket.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "sys/error.hpp"

namespace http {

// "host:port" (an IPv6 literal in brackets); an empty host listens on all
// interfaces, port 0 lets the system choose. Errors read like
// "listen tcp 127.0.0.1:80: bind: address already in use".
sys::Result<boost::asio::ip::tcp::acceptor> listen(boost::asio::io_context& io, std::string_view address);

}  // namespace http
