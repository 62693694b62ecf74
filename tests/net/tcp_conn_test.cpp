// The TCP Conn: a half-close ends only the sending direction.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "origin.hpp"

namespace http_client_test {
namespace {

TEST(TcpConn, CloseWriteLetsThePeerAnswerAfterOurEnd) {
    asio::io_context io;
    // The peer answers once it has seen the end of what we send.
    Origin origin(io, [](Peer& peer, int) -> asio::awaitable<void> {
        if (!co_await peer.wait_closed()) co_return;
        co_await peer.send("late answer");
        peer.close();
    });
    Dialer dialer{origin.port()};
    auto dial = dialer.func();
    const std::string got = run(io, [&]() -> asio::awaitable<std::string> {
        auto conn = co_await dial("tcp", "peer.test:1");
        if (!conn.ok()) co_return "dial: " + conn.error().message();
        EXPECT_FALSE(conn->close_write());
        std::string text(64, '\0');
        auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
        text.resize(n);
        // Writing after the half-close fails; closing is clean.
        auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_TRUE(wec);
        EXPECT_FALSE(conn->close());
        co_return text;
    }());
    EXPECT_EQ(got, "late answer");
}

}  // namespace
}  // namespace http_client_test
