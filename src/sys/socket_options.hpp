#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace sys {

// Every TCP connection of the program: Nagle's algorithm off, and keep-alive
// probes after 15 seconds of silence, every 15 seconds, so a vanished peer
// ends the connection instead of holding it forever.
void set_stream_options(boost::asio::ip::tcp::socket& socket);

}  // namespace sys
