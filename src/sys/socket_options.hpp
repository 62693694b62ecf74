#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace sys {

// Makes an open, not yet bound listening socket the only owner of its port.
// On POSIX that is SO_REUSEADDR, which only lets a restarted server bind past
// old connections in TIME_WAIT. On Windows SO_REUSEADDR would let another
// program bind the very port we listen on; SO_EXCLUSIVEADDRUSE forbids that,
// and a busy port then fails to bind, as it does on POSIX.
void own_listen_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Every TCP connection of the program: Nagle's algorithm off, and keep-alive
// probes after 15 seconds of silence, every 15 seconds, so a vanished peer
// ends the connection instead of holding it forever.
void set_stream_options(boost::asio::ip::tcp::socket& socket);

// Acknowledges what has arrived at once rather than after the delayed-ACK
// timer (40 ms on Linux). Called after the first small read of the SSH
// connection that follows a send of ours: a server that keeps Nagle's algorithm on
// (OpenSSH's sshd does when no terminal is open) holds each small packet
// until its previous one is acknowledged, so with many channels at once most
// answers would wait for that timer. Linux goes back to delayed ACKs when we
// send soon after receiving (it takes the exchange for an interactive one),
// and only then, hence once after each send rather than after every read.
void ack_promptly(boost::asio::ip::tcp::socket& socket);

}  // namespace sys
