// What the server makes of what clients send: the parsed request, bodies,
// refusals of bad or oversized heads, and the connection takeover.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <thread>

#include "server_fixture.hpp"

namespace {

namespace asio = boost::asio;
using http_server_test::normalize_date;
using http_server_test::RawClient;
using http_server_test::read_body;
using http_server_test::TestServer;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Answers with a description of the request it got, and its body.
asio::awaitable<void> describe(http::ResponseWriter& w, http::Request& r) {
    std::string text = r.method + " raw=" + r.raw_target + " url=" + r.url.text() + " scheme=" + r.url.scheme +
                       " host=" + r.host + " path=" + r.url.path + " query=" + r.url.raw_query + " proto=" + r.proto +
                       " close=" + (r.close ? "1" : "0") + " length=" + std::to_string(r.content_length) + "\n";
    for (const auto& [key, values] : r.header) {
        for (const auto& v : values) text += key + "=" + v + "\n";
    }
    text += "body=" + co_await read_body(r);
    w.header().set("Content-Type", "text/plain");
    co_await w.write(asio::buffer(text));
}

std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

std::string dechunk(std::string chunked) {
    std::string out;
    for (;;) {
        const std::size_t eol = chunked.find("\r\n");
        const std::size_t size = std::stoul(chunked.substr(0, eol), nullptr, 16);
        if (size == 0) return out;
        out += chunked.substr(eol + 2, size);
        chunked.erase(0, eol + 2 + size + 2);
    }
}

TEST(ServerRequest, ParsedRequest) {
    const struct {
        const char* name;
        std::string request;
        std::string want;
    } cases[] = {
        {"absolute-form: the URL's host, not the Host field",
         "GET http://user:pw@Origin.example:8080/a%20b?x=1 HTTP/1.1\r\nHost: other\r\nx-custom: 1\r\n"
         "X-CUSTOM: 2\r\naccept-encoding: gzip\r\n\r\n",
         "GET raw=http://user:pw@Origin.example:8080/a%20b?x=1 url=http://user:xxxxx@Origin.example:8080/a%20b?x=1 "
         "scheme=http host=Origin.example:8080 path=/a%20b query=x=1 proto=HTTP/1.1 close=0 length=0\n"
         "Accept-Encoding=gzip\nX-Custom=1\nX-Custom=2\nbody="},
        {"origin-form", "POST /p?q HTTP/1.1\r\nHost: h:1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
         "POST raw=/p?q url=/p?q scheme= host=h:1 path=/p query=q proto=HTTP/1.1 close=1 length=3\n"
         "Connection=close\nContent-Length=3\nbody=abc"},
        {"CONNECT authority-form", "CONNECT example.com:443 HTTP/1.1\r\nHost: ignored:1\r\n\r\n",
         "CONNECT raw=example.com:443 url=//example.com:443 scheme= host=example.com:443 path= query= "
         "proto=HTTP/1.1 close=0 length=0\nbody="},
        {"CONNECT needs no Host", "CONNECT [::1]:22 HTTP/1.1\r\n\r\n",
         "CONNECT raw=[::1]:22 url=//[::1]:22 scheme= host=[::1]:22 path= query= proto=HTTP/1.1 close=0 length=0\n"
         "body="},
        {"asterisk-form", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
         "OPTIONS raw=* url=* scheme= host=h path=* query= proto=HTTP/1.1 close=0 length=0\nbody="},
        {"HTTP/1.0 needs no Host and closes", "get /lower HTTP/1.0\r\n\r\n",
         "get raw=/lower url=/lower scheme= host= path=/lower query= proto=HTTP/1.0 close=1 length=0\nbody="},
        {"chunked body with extension and trailer",
         "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n"
         "A\r\n0123456789\r\n0\r\nTrailer-Field: t\r\n\r\n",
         "PUT raw=/c url=/c scheme= host=h path=/c query= proto=HTTP/1.1 close=0 length=-1\n"
         "Transfer-Encoding=chunked\nbody=abc0123456789"},
    };
    TestServer server(describe);
    for (const auto& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.request));
        const std::string got = client.read_response();
        const std::string body = body_of(got);
        EXPECT_EQ(got.find("Transfer-Encoding: chunked") != std::string::npos ? dechunk(body) : body, c.want)
            << c.name;
    }
}

TEST(ServerRequest, BodyArrivesAsItIsSentAndKeepAliveGoesOn) {
    TestServer server(describe);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client.send("56789POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client.send("1\r\nc\r\n0\r\n\r\n"));
    EXPECT_NE(dechunk(body_of(client.read_response())).find("body=0123456789"), std::string::npos);
    EXPECT_NE(dechunk(body_of(client.read_response())).find("body=abc"), std::string::npos);
}

TEST(ServerRequest, ExpectContinue) {
    TestServer server([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        if (r.url.path == "/read") {
            std::string body = co_await read_body(r);
            co_await w.write(asio::buffer(body));
        }
    });
    {
        // The interim answer comes when the handler starts reading, and the
        // client sends its body only then.
        RawClient client(server.port());
        ASSERT_TRUE(client.send("PUT /read HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
        EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(client.send("data"));
        EXPECT_EQ(body_of(client.read_response()), "4\r\ndata\r\n0\r\n\r\n");
    }
    {
        // A handler that never reads: no interim answer, and the connection
        // ends since the body may or may not follow.
        RawClient client(server.port());
        ASSERT_TRUE(client.send("PUT /skip HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
        EXPECT_EQ(normalize_date(client.read_until_close()),
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    }
}

TEST(ServerRequest, UnreadBodyIsDroppedUpToALimit) {
    TestServer server([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; });
    const std::string empty = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
    {
        RawClient client(server.port());
        const std::string small(64 * 1024, 's');
        ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n" + small));
        EXPECT_EQ(normalize_date(client.read_response()), empty);
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_EQ(normalize_date(client.read_response()), empty);
    }
    {
        RawClient client(server.port());
        std::thread sender([&client] {
            client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'b'));
        });
        EXPECT_EQ(normalize_date(client.read_until_close()),
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
        sender.join();
    }
}

TEST(ServerRequest, Refusals) {
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Connection: close\r\n\r\n400 Bad Request";
    const struct {
        const char* name;
        std::string request;
        std::string want;
    } cases[] = {
        {"garbage", "HELLO\r\n\r\n", bad},
        {"bad version", "GET / HTTP/x.y\r\nHost: h\r\n\r\n", bad},
        {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", bad},
        {"space in field name", "GET / HTTP/1.1\r\nHost: h\r\nBad Field: x\r\n\r\n", bad},
        {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         bad},
        {"chunked and length", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         bad},
        {"differing lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", bad},
        {"malformed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -3\r\n\r\n", bad},
        {"bad target", "GET nothing HTTP/1.1\r\nHost: h\r\n\r\n", bad + ": malformed request target"},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", bad + ": missing required Host header"},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad + ": too many Host headers"},
        {"gzip coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "501 Not Implemented: Unsupported transfer encoding"},
        {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", bad},
    };
    TestServer server(describe);
    for (const auto& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.request));
        EXPECT_EQ(client.read_until_close(), c.want) << c.name;
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
}

// A Host value must be `uri-host [ ":" port ]` in every request form, the
// absolute form included, where the URL's host is the one used.
TEST(ServerRequest, HostValues) {
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Connection: close\r\n\r\n400 Bad Request";
    const std::string malformed = bad + ": malformed Host header";
    const struct {
        const char* name;
        std::string value;
        std::string want;  // empty: served
    } cases[] = {
        {"name", "origin.example", ""},
        {"name and port", "origin.example:8080", ""},
        {"largest port", "h:65535", ""},
        {"empty port", "h:", ""},
        {"IPv4", "127.0.0.1:80", ""},
        {"IPv6 in brackets", "[::1]", ""},
        {"IPv6 in brackets with port", "[::1]:8080", ""},
        {"empty (the target names the host)", "", ""},
        {"comma without blanks (a valid name)", "a,b", ""},
        {"space inside", "h evil", malformed},
        {"comma list", "a.example, b.example", malformed},
        {"folded continuation", "h\r\n Content-Length: 5", malformed},
        {"folded continuation of blanks only", "h\r\n \t", ""},
        {"IPv6 without brackets", "::1", malformed},
        {"port out of range", "h:65536", malformed},
        {"port far out of range", "h:18446744073709551617", malformed},
        {"port not a number", "h:8o", malformed},
        {"user information", "user@h", malformed},
        {"broken percent-encoding", "h%zz", malformed},
        {"unclosed bracket", "[::1", malformed},
        {"control byte", "h\x01", bad},
        {"DEL", "h\x7f", bad},
    };
    const struct {
        const char* form;
        std::string head;
    } forms[] = {
        {"origin-form", "GET /p HTTP/1.1\r\n"},
        {"absolute-form", "GET http://origin.example/p HTTP/1.1\r\n"},
        {"authority-form", "CONNECT origin.example:443 HTTP/1.1\r\n"},
        {"asterisk-form", "OPTIONS * HTTP/1.1\r\n"},
    };
    TestServer server(describe);
    for (const auto& form : forms) {
        for (const auto& c : cases) {
            RawClient client(server.port());
            ASSERT_TRUE(client.send(form.head + "Host: " + c.value + "\r\n\r\n"));
            const std::string got = client.read_response();
            if (c.want.empty()) {
                EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << form.form << ": " << c.name;
            } else {
                EXPECT_EQ(got, c.want) << form.form << ": " << c.name;
                EXPECT_TRUE(client.closed_by_server()) << form.form << ": " << c.name;
            }
        }
    }
}

// Obsolete line folding is replaced by one space, not refused.
TEST(ServerRequest, FoldedFieldIsJoinedWithASpace) {
    TestServer server(describe);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\nX-Folded: one\r\n  two\r\n\ttwo more\r\n\r\n"));
    EXPECT_NE(client.read_response().find("\nX-Folded=one two two more\n"), std::string::npos);
}

TEST(ServerRequest, OversizedHeadsAreRefusedAndServingGoesOn) {
    const std::string too_large =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n431 Request Header Fields Too Large";
    TestServer server(describe);
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"a 2 MiB head", "GET / HTTP/1.1\r\nHost: h\r\n" + [] {
             std::string fields;
             for (int i = 0; fields.size() < 2 * 1024 * 1024; ++i) fields += "X-F" + std::to_string(i) + ": " +
                                                                              std::string(1000, 'v') + "\r\n";
             return fields;
         }() + "\r\n"},
        {"one 2 MiB field", "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(2 << 20, 'v') + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        std::thread sender([&] { client.send(c.request); });
        EXPECT_EQ(client.read_until_close(), too_large) << c.name;
        sender.join();

        RawClient next(server.port());
        ASSERT_TRUE(next.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_NE(next.read_response().find("GET raw=/next"), std::string::npos) << c.name;
    }
    // One field may take most of the head (a big cookie), far past 16 bits of length.
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(900000, 'v') + "\r\n\r\n"));
    EXPECT_EQ(client.read_response().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST(ServerRequest, ClientLeavingWithoutARequestGetsNothing) {
    TestServer server(describe);
    {
        RawClient silent(server.port());
        silent.shutdown_write();
        EXPECT_EQ(silent.read_until_close(), "");
        EXPECT_TRUE(silent.closed_by_server());
    }
    {
        RawClient partial(server.port());
        ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost"));
        partial.shutdown_write();
        EXPECT_EQ(partial.read_until_close(), "");
    }
    RawClient client(server.port());
    ASSERT_TRUE(client.send("\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(client.read_response().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST(ServerRequest, HandlerExceptionEndsOnlyItsConnection) {
    TestServer server([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        if (r.url.path == "/throw") throw std::runtime_error("handler broke");
        co_await w.write(asio::buffer("ok", 2));
    });
    RawClient broken(server.port());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(broken.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(broken.read_until_close(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("handler broke"), std::string::npos);
    RawClient fine(server.port());
    ASSERT_TRUE(fine.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(body_of(fine.read_response()), "2\r\nok\r\n0\r\n\r\n");
}

TEST(ServerRequest, Takeover) {
    TestServer server([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        if (r.url.path == "/late") {
            co_await w.write(asio::buffer("x", 1));
            auto late = w.hijacker()->hijack();
            EXPECT_FALSE(late);
            if (!late) co_await w.write(asio::buffer(late.error().message()));
            co_return;
        }
        auto taken = w.hijacker()->hijack();
        EXPECT_TRUE(taken);
        if (!taken) co_return;
        auto again = w.hijacker()->hijack();
        EXPECT_FALSE(again);
        // After the takeover the writer refuses to touch the connection.
        EXPECT_TRUE(co_await w.write(asio::buffer("no", 2)));
        auto& socket = taken->socket;
        std::string reply = "taken early=" + std::string(taken->buffered.begin(), taken->buffered.end()) + "\n";
        co_await asio::async_write(socket, asio::buffer(reply), kAwait);
        char more[5];
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(more), kAwait);
        co_await asio::async_write(socket, asio::buffer(more, n), kAwait);
        // Closed by the handler; the server writes nothing more to it (no
        // completion of the response after the handler returns).
        socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send("CONNECT h:1 HTTP/1.1\r\n\r\nEARLY"));
    EXPECT_EQ(client.read_until("\n"), "taken early=EARLY\n");
    ASSERT_TRUE(client.send("later"));
    EXPECT_EQ(client.read_until_close(), "later");

    RawClient late(server.port());
    ASSERT_TRUE(late.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string body = dechunk(body_of(late.read_response()));
    EXPECT_EQ(body, "xhttp: connection cannot be taken over after the response was written");
}

}  // namespace
