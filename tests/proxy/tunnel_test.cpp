// A tunnel whose target connection is already dead when the client's early
// bytes (sent with the CONNECT head) are written: the real proxy server on a
// loopback port, a real client, and a dial function that hands over a TCP
// connection the target has reset. Over SSH the channel cannot be made to
// fail that early on purpose (sshd keeps it half-open until it has data to
// deliver), so the dial function is the seam here.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "http/server/server.hpp"
#include "net/tcp_conn.hpp"
#include "http/client/transport.hpp"
#include "logging/logger.hpp"
#include "proxy/server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

int count_matches(const std::string& text, const std::string& pattern) {
    const std::regex rx(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), rx), std::sregex_iterator()));
}

TEST(TunnelEarlyBytes, TargetGoneBeforeTheyAreWrittenLogsOneFailurePerDirection) {
    asio::io_context io;
    // The target takes the connection and resets it at once.
    tcp::acceptor target(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto target_port = target.local_endpoint().port();
    asio::co_spawn(
        io,
        [&target]() -> asio::awaitable<void> {
            auto [ec, peer] = co_await target.async_accept(kAwait);
            if (ec) co_return;
            peer.set_option(tcp::socket::linger(true, 0));
            peer.close();
        },
        asio::detached);
    // The dial returns once the reset has arrived, so every write on the
    // connection fails.
    net::DialFunc dial = [&io, target_port](std::string, std::string) -> asio::awaitable<sys::Result<net::Conn>> {
        tcp::socket socket(io);
        auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port), kAwait);
        if (cec) co_return sys::from_error_code(cec);
        char byte;
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kAwait);
        if (rec != asio::error::connection_reset) co_return sys::Error("target did not reset: " + rec.message());
        co_return net::make_tcp_conn(std::move(socket));
    };
    proxy::Server server(nullptr, std::make_shared<proxy::Direct>(std::make_unique<http::Transport>(dial, "test")));
    auto listener = http::listen(io, "127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    const auto proxy_port = listener->local_endpoint().port();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await http::serve(*listener, server); }, asio::detached);

    // The client sends bytes with its CONNECT head, more after the reply,
    // then ends its side and reads to the end.
    std::string received;
    bool client_done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket client(io);
            co_await client.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy_port), kAwait);
            const std::string head = "CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\n\r\nearly bytes";
            co_await asio::async_write(client, asio::buffer(head), kAwait);
            std::string reply(19, '\0');
            co_await asio::async_read(client, asio::buffer(reply), kAwait);
            received = reply;
            co_await asio::async_write(client, asio::buffer(std::string("later bytes")), kAwait);
            boost::system::error_code ignored;
            client.shutdown(tcp::socket::shutdown_send, ignored);
            char buf[256];
            for (;;) {
                auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kAwait);
                received.append(buf, n);
                if (ec) break;
            }
            client_done = true;
        },
        asio::detached);

    logging::set_threshold(logging::Level::Debug);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string log;
    // Until the tunnel's close line is out (or the time is up).
    while (std::chrono::steady_clock::now() < deadline &&
           !(client_done && log.find(" DEBUG close ") != std::string::npos)) {
        testing::internal::CaptureStderr();
        io.run_for(std::chrono::milliseconds(50));
        log += testing::internal::GetCapturedStderr();
    }

    EXPECT_TRUE(client_done);
    EXPECT_EQ(received, "HTTP/1.1 200 OK\r\n\r\n");
    // The client's direction failed once, on its first write; the target's
    // direction ended with the end of stream, which is no failure.
    EXPECT_EQ(count_matches(log, " ERROR copy data reason="), 1) << log;
    EXPECT_EQ(count_matches(log, " DEBUG close url=//target.test:443 after=\\S+ up=0B down=0B\n"), 1) << log;
}

}  // namespace
