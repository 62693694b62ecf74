/*
 * Sets TCP options on listening and connected sockets. Only own_listen_port reports a failure,
 * through ec; the other functions are best effort, and a connection goes on without an option that
 * was refused.
 */
#include "sys/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace sys {

void own_listen_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

void set_stream_options(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    // Serves both as the silence before the first probe and as the gap between probes.
    const int seconds = 15;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Does nothing where the system headers do not define TCP_QUICKACK.
void ack_promptly(boost::asio::ip::tcp::socket& socket) {
#ifdef TCP_QUICKACK
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)socket;
#endif
}

}  // namespace sys
