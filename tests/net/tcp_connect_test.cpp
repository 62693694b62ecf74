// Connecting to the first of several addresses that takes the connection.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "net/tcp_connect.hpp"
#include "origin.hpp"

namespace http_client_test {
namespace {

using asio::ip::tcp;

// An address that refuses connections: a port bound, never listened on.
struct Refusing {
    explicit Refusing(asio::io_context& io) : socket(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    tcp::endpoint endpoint() const { return socket.local_endpoint(); }
    tcp::socket socket;
};

// Addresses that refuse are passed over; the first that listens is used.
TEST(ConnectFirst, PassesOverRefusingAddresses) {
    asio::io_context io;
    Refusing first(io), second(io);
    tcp::acceptor listening(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto socket = run(io, net::connect_first(io.get_executor(), {first.endpoint(), second.endpoint(),
                                                                 listening.local_endpoint()}));
    ASSERT_TRUE(socket.ok()) << socket.error().message();
    EXPECT_EQ(socket->remote_endpoint(), listening.local_endpoint());
}

// When every address refuses, the error names the last one tried.
TEST(ConnectFirst, WhenAllRefuseTheLastErrorIsReported) {
    asio::io_context io;
    Refusing first(io), last(io);
    auto socket = run(io, net::connect_first(io.get_executor(), {first.endpoint(), last.endpoint()}));
    ASSERT_FALSE(socket.ok());
    std::ostringstream address;
    address << last.endpoint();
    EXPECT_EQ(socket.error().message(), "dial tcp " + address.str() + ": connect: " +
                                            sys::error_text(asio::error::connection_refused));
    EXPECT_FALSE(socket.error().timeout());
}

}  // namespace
}  // namespace http_client_test
