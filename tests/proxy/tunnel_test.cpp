// A tunnel whose target connection is already dead when the client's early
// bytes (sent with the CONNECT head) are written: the real proxy server on a
// loopback port, a real client, and a dial function that hands over a TCP
// connection the target has reset. Over SSH the channel cannot be made to
// fail that early on purpose (sshd keeps it half-open until it has data to
// deliver), so the dial function is the seam here.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <regex>
#include <string>

#include "net/tcp_conn.hpp"
#include "proxy_stage.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

int count_matches(const std::string& text, const std::string& pattern) {
    const std::regex rx(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), rx), std::sregex_iterator()));
}

TEST(TunnelEarlyBytes, TargetGoneBeforeTheyAreWrittenLogsOneFailurePerDirection) {
    proxy_test::ProxyStage stage;
    // The target takes the connection and resets it at once.
    tcp::acceptor target(stage.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto target_port = target.local_endpoint().port();
    asio::co_spawn(
        stage.io,
        [&target]() -> asio::awaitable<void> {
            auto [ec, peer] = co_await target.async_accept(kAwait);
            if (ec) co_return;
            peer.set_option(tcp::socket::linger(true, 0));
            peer.close();
        },
        asio::detached);
    // The dial returns once the reset has arrived, so every write on the
    // connection fails.
    stage.start([target_port](std::string, std::string) -> asio::awaitable<sys::Result<net::Conn>> {
        tcp::socket socket(co_await asio::this_coro::executor);
        auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port), kAwait);
        if (cec) co_return sys::from_error_code(cec);
        char byte;
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kAwait);
        if (rec != asio::error::connection_reset) co_return sys::Error("target did not reset: " + rec.message());
        co_return net::make_tcp_conn(std::move(socket));
    });

    // The client sends bytes with its CONNECT head, more after the reply,
    // then ends its side and reads to the end.
    const auto got = stage.exchange("CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\n\r\nearly bytes",
                                    "later bytes", "DEBUG close ");

    EXPECT_EQ(got.reply, "HTTP/1.1 200 OK\r\n\r\n");
    // The client's direction failed once, on its first write; the target's
    // direction ended with the end of stream, which is no failure.
    EXPECT_EQ(count_matches(got.log, "ERROR copy data reason="), 1) << got.log;
    EXPECT_EQ(count_matches(got.log, "DEBUG close url=//target.test:443 after=\\* up=0B down=0B\n"), 1) << got.log;
}

}  // namespace
