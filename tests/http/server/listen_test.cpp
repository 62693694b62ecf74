#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "http/server/listen.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connects to the acceptor's port at the given loopback address and accepts.
bool reachable(asio::io_context& io, tcp::acceptor& acceptor, const char* loopback) {
    tcp::socket client(io);
    boost::system::error_code ec;
    client.connect(tcp::endpoint(asio::ip::make_address(loopback), acceptor.local_endpoint().port()), ec);
    if (ec) return false;
    tcp::socket accepted(io);
    acceptor.accept(accepted, ec);
    return !ec;
}

TEST(Listen, Addresses) {
    asio::io_context io;
    auto v4 = http::listen(io, "127.0.0.1:0");
    ASSERT_TRUE(v4) << v4.error().message();
    EXPECT_NE(v4->local_endpoint().port(), 0);
    EXPECT_TRUE(reachable(io, *v4, "127.0.0.1"));

    auto named = http::listen(io, "localhost:0");
    ASSERT_TRUE(named) << named.error().message();

    auto all = http::listen(io, ":0");
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_TRUE(reachable(io, *all, "127.0.0.1"));

    auto v6 = http::listen(io, "[::1]:0");
    if (!v6) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().message();
    EXPECT_TRUE(v6->local_endpoint().address().is_v6());
    EXPECT_TRUE(reachable(io, *v6, "::1"));
}

TEST(Listen, Errors) {
    asio::io_context io;
    auto taken = http::listen(io, "127.0.0.1:0");
    ASSERT_TRUE(taken);
    const std::string port = std::to_string(taken->local_endpoint().port());

    const struct {
        std::string address;
        std::string want;
    } cases[] = {
        {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
        {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
        {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
        {"127.0.0.1:65536", "listen tcp: address 127.0.0.1:65536: invalid port"},
        {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
        {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
    };
    for (const auto& c : cases) {
        auto got = http::listen(io, c.address);
        ASSERT_FALSE(got) << c.address;
        EXPECT_EQ(got.error().message(), c.want);
    }
}

}  // namespace
