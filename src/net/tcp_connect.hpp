#pragma once
// A TCP connection to the first of a host's addresses that takes it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <vector>

#include "sys/error.hpp"

namespace net {

// Tries the addresses in turn. When none takes the connection, the error is
// the last one's: "dial tcp ADDRESS: connect: REASON", marked as a time-out
// when it was one.
boost::asio::awaitable<sys::Result<boost::asio::ip::tcp::socket>> connect_first(
    boost::asio::any_io_executor executor, const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

}  // namespace net
