#pragma once
// A Conn over a TCP socket: the client side of a tunnel, and upstream
// connections where no SSH channel is in between.
#include <boost/asio/ip/tcp.hpp>

#include "net/conn.hpp"

namespace net {

// close_write() shuts the sending direction down; close() closes the socket,
// which ends any read or write under way with operation_aborted.
Conn make_tcp_conn(boost::asio::ip::tcp::socket socket);

}  // namespace net
