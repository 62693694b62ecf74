// Reuse of upstream connections: when a connection goes back to the pool,
// when it must not, and what happens when the origin drops an idle one.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "origin.hpp"

namespace http_client_test {
namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class PoolTest : public ::testing::Test, public Stage {
protected:
    // One GET read to its end; the body text, or the error text.
    std::string get(const std::string& path = "/") {
        http::Request r = make_request("GET", url(path));
        auto response = round_trip(r);
        if (!response.ok()) return "error: " + response.error().message();
        BodyText body = read(*response);
        return body.error ? "error: " + body.error.message() : body.text;
    }
};

TEST_F(PoolTest, SequentialRequestsShareOneConnection) {
    start(Origin::answer_all(kOk));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/" + std::to_string(i)), "ok");
    EXPECT_EQ(dialer.dials, 1);
    EXPECT_EQ(origin->accepted(), 1);
    EXPECT_EQ(origin->requests().size(), 3u);
    EXPECT_EQ(transport->idle_count(origin_key()), 1u);
}

TEST_F(PoolTest, HeadResponseLeavesTheConnectionUsable) {
    // The length describes the body a GET would get; none follows.
    start([](Peer& peer, int) -> asio::awaitable<void> {
        co_await peer.read_request();
        co_await peer.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        co_await peer.read_request();
        co_await peer.send(kOk);
        co_await peer.wait_closed();
    });
    http::Request head = make_request("HEAD", url("/"));
    auto response = round_trip(head);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->header.get("Content-Length"), "10");
    EXPECT_EQ(read(*response).text, "");
    EXPECT_EQ(get(), "ok");
    EXPECT_EQ(dialer.dials, 1);
}

TEST(PoolReuse, OnlyCleanlyEndedExchangesGoBack) {
    struct Case {
        const char* name;
        std::string response;
        bool request_close;
        bool reused;
    };
    const std::vector<Case> cases = {
        {"keep-alive", kOk, false, true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, true},
        {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false,
         true},
        {"origin asks to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, false},
        {"client asked to close", kOk, true, false},
        {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false},
        {"delimited by close", "HTTP/1.1 200 OK\r\n\r\nok", false, false},
        {"bytes behind the response", kOk + "HTTP/1.1 200 OK\r\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        s.start([&c](Peer& peer, int connection) -> asio::awaitable<void> {
            for (;;) {
                if ((co_await peer.read_request()).empty()) co_return;
                // Connections after the first are not under test.
                co_await peer.send(connection == 0 ? c.response : kOk);
                if (connection == 0 && c.response.find("Length") == std::string::npos &&
                    c.response.find("chunked") == std::string::npos) {
                    peer.close();
                    co_return;
                }
            }
        });
        http::Request first = make_request("GET", s.url("/1"));
        first.close = c.request_close;
        auto response = s.round_trip(first);
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_EQ(s.read(*response).text, "ok");
        settle(s.io);
        http::Request second = make_request("GET", s.url("/2"));
        auto again = s.round_trip(second);
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_EQ(s.read(*again).text, "ok");
        EXPECT_EQ(s.dialer.dials, c.reused ? 1 : 2);
    }
}

TEST_F(PoolTest, IdleConnectionClosedByTheOriginLeavesThePool) {
    // The origin drops each connection shortly after its first answer, as
    // servers with a short keep-alive time do.
    start([](Peer& peer, int) -> asio::awaitable<void> {
        co_await peer.read_request();
        co_await peer.send(kOk);
        peer.close();
    });
    EXPECT_EQ(get(), "ok");
    settle(io);
    EXPECT_EQ(transport->idle_count(origin_key()), 0u);
    // A request whose body could not be sent twice goes out on a new
    // connection straight away.
    StringBody body("payload");
    http::Request post = make_request("POST", url("/"));
    post.content_length = 7;
    post.body = &body;
    auto response = round_trip(post);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(read(*response).text, "ok");
    EXPECT_EQ(dialer.dials, 2);
}

TEST(PoolRetry, RequestLostOnAReusedConnectionIsSentAgainWhenSafe) {
    struct Case {
        const char* method;
        std::string body;
        bool retried;
        bool chunked = false;
    };
    const std::vector<Case> cases = {
        {"GET", "", true},
        {"POST", "", true},
        {"DELETE", "", true},
        {"PUT", "data", false},   // its body was taken from the client already
        {"POST", "data", false},
        // A body of unknown length that gave no byte yet: nothing would be
        // lost, but the method does not allow a second delivery.
        {"POST", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " body=" + c.body + (c.chunked ? " chunked" : ""));
        // The first connection answers once, then takes the next request and
        // hangs up without a word: the race of an idle time-out.
        Stage s;
        s.start([](Peer& peer, int connection) -> asio::awaitable<void> {
            for (int served = 0;; ++served) {
                if ((co_await peer.read_request()).empty()) co_return;
                if (connection == 0 && served == 1) {
                    peer.close();
                    co_return;
                }
                co_await peer.send(kOk);
            }
        });
        http::Request first = make_request("GET", s.url("/"));
        auto response = s.round_trip(first);
        ASSERT_TRUE(response.ok());
        EXPECT_EQ(s.read(*response).text, "ok");

        StringBody body(c.body);
        http::Request second = make_request(c.method, s.url("/again"));
        if (!c.body.empty() || c.chunked) {
            second.content_length = c.chunked ? -1 : static_cast<std::int64_t>(c.body.size());
            second.chunked = c.chunked;
            second.body = &body;
        }
        auto again = s.round_trip(second);
        if (c.retried) {
            ASSERT_TRUE(again.ok()) << again.error().message();
            EXPECT_EQ(s.read(*again).text, "ok");
            EXPECT_EQ(s.dialer.dials, 2);
        } else {
            ASSERT_FALSE(again.ok());
            EXPECT_EQ(again.error().message(), "EOF");
            EXPECT_EQ(s.dialer.dials, 1);
        }
    }
}

TEST_F(PoolTest, KeepsAtMostTwoIdleConnectionsPerOrigin) {
    auto closed = std::make_shared<int>(0);
    start([closed](Peer& peer, int) -> asio::awaitable<void> {
        // Answer late, so that all three requests are under way at once.
        co_await peer.read_request();
        asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await delay.async_wait(asio::use_awaitable);
        co_await peer.send(kOk);
        if (co_await peer.wait_closed()) ++*closed;
    });
    auto one = [this]() -> asio::awaitable<std::string> {
        http::Request r = make_request("GET", url("/"));
        auto response = co_await transport->RoundTrip(r);
        if (!response.ok()) co_return response.error().message();
        co_return (co_await read_all(*response->body)).text;
    };
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c] = run(io, [&]() -> asio::awaitable<std::tuple<std::string, std::string, std::string>> {
        co_return co_await (one() && one() && one());
    }());
    EXPECT_EQ(a + b + c, "okokok");
    EXPECT_EQ(dialer.dials, 3);
    settle(io);
    EXPECT_EQ(transport->idle_count(origin_key()), 2u);
    EXPECT_EQ(*closed, 1);

    // Another host name on the same address is another origin.
    http::Request other = make_request("GET", "http://other.test:" + std::to_string(origin->port()) + "/");
    auto response = round_trip(other);
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(dialer.dials, 4);
}

TEST_F(PoolTest, BodyClosedBeforeItsEndClosesTheConnection) {
    auto closed = std::make_shared<bool>(false);
    start([closed](Peer& peer, int) -> asio::awaitable<void> {
        co_await peer.read_request();
        co_await peer.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'));
        *closed = co_await peer.wait_closed();
    });
    {
        http::Request r = make_request("GET", url("/"));
        auto response = round_trip(r);
        ASSERT_TRUE(response.ok());
        char buf[10];
        auto [ec, n] = run(io, response->body->read_some(asio::buffer(buf)));
        EXPECT_FALSE(ec);
        EXPECT_GT(n, 0u);
    }
    settle(io);
    EXPECT_TRUE(*closed);
    EXPECT_EQ(transport->idle_count(origin_key()), 0u);
    get();
    EXPECT_EQ(dialer.dials, 2);
}

}  // namespace
}  // namespace http_client_test
