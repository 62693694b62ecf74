#pragma once
// The HTTP/1.x server: accepts client connections and serves the requests of
// each, one after another, through one handler.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server/listen.hpp"
#include "http/server/handler.hpp"
#include "sys/error.hpp"

namespace http {

// Runs until accepting fails for good; passing failures (out of file
// descriptors, an aborted handshake) are waited out and retried.
boost::asio::awaitable<sys::Error> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler& handler);

// Serves the requests of one accepted connection until it ends.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, Handler& handler);

}  // namespace http
