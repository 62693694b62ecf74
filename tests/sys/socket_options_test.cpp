#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "sys/socket_options.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

bool socket_flag(tcp::acceptor& acceptor, int name) {
#ifdef _WIN32
    BOOL value = FALSE;
    int size = sizeof value;
    getsockopt(acceptor.native_handle(), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size);
#else
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(acceptor.native_handle(), SOL_SOCKET, name, &value, &size);
#endif
    return value != 0;
}

// The listener's port is its own: another socket that asks for address
// reuse, as a careless server does, cannot bind it. Wine refuses that bind
// whatever the listener set, so there the options themselves are the proof:
// on Windows SO_REUSEADDR would let the second socket share the port.
TEST(OwnListenPort, NoOtherSocketBindsThePort) {
    asio::io_context io;
    tcp::acceptor listener(io);
    listener.open(tcp::v4());
    boost::system::error_code ec;
    sys::own_listen_port(listener, ec);
    ASSERT_FALSE(ec) << ec.message();
    listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    listener.listen();

#ifdef _WIN32
    EXPECT_TRUE(socket_flag(listener, SO_EXCLUSIVEADDRUSE));
    EXPECT_FALSE(socket_flag(listener, SO_REUSEADDR));
#else
    // Only to bind past old connections in TIME_WAIT after a restart.
    EXPECT_TRUE(socket_flag(listener, SO_REUSEADDR));
#endif

    tcp::acceptor second(io);
    second.open(tcp::v4());
    second.set_option(tcp::acceptor::reuse_address(true));
    second.bind(listener.local_endpoint(), ec);
    EXPECT_TRUE(ec) << "a second socket bound port " << listener.local_endpoint().port();
}

}  // namespace
