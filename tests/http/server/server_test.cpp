// What clients receive from the server: status lines, fields, framing and
// keep-alive, the empty completion and the error reply, byte for byte.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <regex>
#include <string>

#include "server_fixture.hpp"
#include "http/server/error_reply.hpp"

namespace {

namespace asio = boost::asio;
using http_server_test::normalize_date;
using http_server_test::RawClient;
using http_server_test::TestServer;

asio::awaitable<void> write_text(http::ResponseWriter& w, std::string text) {
    co_await w.write(asio::buffer(text));
}

TEST(ServerResponse, EmptyCompletionKeepsTheConnection) {
    TestServer server([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; });
    RawClient client(server.port());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_EQ(normalize_date(client.read_response()),
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    }
    ASSERT_TRUE(client.send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(normalize_date(client.read_response(true)), "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n");
    // Still open after a HEAD: the next request is served too.
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(normalize_date(client.read_response()),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

TEST(ServerResponse, ErrorReply) {
    TestServer server([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        w.header().set("Content-Length", "99");
        w.header().set("X-Origin", "kept");
        co_await http::send_error(w, "unsupported protocol scheme \"ftp\"", 500);
    });
    const std::string head =
        "HTTP/1.1 500 Internal Server Error\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "X-Origin: kept\r\n"
        "Date: <date>\r\n"
        "Content-Length: 34\r\n\r\n";
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(normalize_date(client.read_response()), head + "unsupported protocol scheme \"ftp\"\n");
    ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(normalize_date(client.read_response(true)), head);
    ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(normalize_date(client.read_until_close()),
              "HTTP/1.0 500 Internal Server Error\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "X-Origin: kept\r\n"
              "Connection: close\r\n"
              "Date: <date>\r\n"
              "Content-Length: 34\r\n\r\n"
              "unsupported protocol scheme \"ftp\"\n");
}

TEST(ServerResponse, ErrorReplyAfterTheStatusOnlyAppendsItsText) {
    struct Case {
        const char* name;
        const char* length;  // Content-Length set by the handler, or null
        const char* want;
        bool closes;
    };
    const Case cases[] = {
        {"chunked", nullptr,
         "HTTP/1.1 202 Accepted\r\nContent-Type: x/y\r\nTransfer-Encoding: chunked\r\nDate: <date>\r\n\r\n"
         "4\r\npart\r\n5\r\nboom\n\r\n0\r\n\r\n",
         false},
        {"fits the declared length", "9",
         "HTTP/1.1 202 Accepted\r\nContent-Length: 9\r\nContent-Type: x/y\r\nDate: <date>\r\n\r\npartboom\n", false},
        // The text would overrun the length: it is dropped, and the body
        // falls short, so the connection ends after it.
        {"beyond the declared length", "6",
         "HTTP/1.1 202 Accepted\r\nContent-Length: 6\r\nContent-Type: x/y\r\nDate: <date>\r\n\r\npart", true},
    };
    for (const Case& c : cases) {
        TestServer server([&c](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
            w.header().set("Content-Type", "x/y");
            if (c.length) w.header().set("Content-Length", c.length);
            w.write_header(202);
            w.header().set("X-Late", "not sent");
            co_await write_text(w, "part");
            co_await http::send_error(w, "boom", 500);
        });
        RawClient client(server.port());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        const std::string got = c.closes ? client.read_until_close() : client.read_response();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(normalize_date(got), c.want) << c.name;
        EXPECT_NE(log.find(" http: superfluous response.WriteHeader call\n"), std::string::npos) << c.name;
        if (c.closes) {
            EXPECT_TRUE(client.closed_by_server()) << c.name;
        }
    }
}

TEST(ServerResponse, StatusLines) {
    const struct {
        int status;
        const char* want;
    } cases[] = {
        {201, "HTTP/1.1 201 Created\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {404, "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {299, "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {204, "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
        {304, "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n"},
    };
    for (const auto& c : cases) {
        const int status = c.status;
        TestServer server([status](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
            w.write_header(status);
            co_return;
        });
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_EQ(normalize_date(client.read_response()), c.want);
    }
}

TEST(ServerResponse, Framing) {
    struct Case {
        const char* name;
        const char* request;
        const char* length;  // Content-Length set by the handler, or null
        const char* want;
        bool keeps_open;
    };
    const Case cases[] = {
        {"chunked for HTTP/1.1", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", nullptr,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
         "Date: <date>\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         true},
        {"declared length", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "11",
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Date: <date>\r\n\r\nhello world",
         true},
        {"HEAD keeps the declared length and drops the body", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", "11",
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Date: <date>\r\n\r\n",
         true},
        {"HEAD without a length", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", nullptr,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n\r\n", true},
        {"ended by closing for HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", nullptr,
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Date: <date>\r\n\r\nhello world",
         false},
        {"HTTP/1.0 keep-alive with a length", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "11",
         "HTTP/1.0 200 OK\r\nContent-Length: 11\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: keep-alive\r\nDate: <date>\r\n\r\nhello world",
         true},
        {"HTTP/1.0 keep-alive without a length", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", nullptr,
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Date: <date>\r\n\r\nhello world",
         false},
        {"client asks to close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "11",
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nDate: <date>\r\n\r\nhello world",
         false},
    };
    for (const Case& c : cases) {
        TestServer server([&c](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
            if (c.length) w.header().set("Content-Length", c.length);
            co_await write_text(w, "hello");
            co_await write_text(w, " world");
        });
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.request));
        const bool head = std::string_view(c.request).substr(0, 4) == "HEAD";
        EXPECT_EQ(normalize_date(client.read_response(head)), c.want) << c.name;
        if (c.keeps_open) {
            ASSERT_TRUE(client.send(c.request)) << c.name;
            EXPECT_EQ(normalize_date(client.read_response(head)), c.want) << c.name;
        } else {
            EXPECT_TRUE(client.closed_by_server()) << c.name;
        }
    }
}

TEST(ServerResponse, HandlerFieldsAreSortedAndRepeatedWithTheServersOwnLast) {
    TestServer server([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        w.header().add("set-cookie", "a=1");
        w.header().add("Set-Cookie", "b=2");
        w.header().set("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
        w.header().set("Connection", "close");
        w.header().set("Content-Encoding", "identity");
        w.header().set("Transfer-Encoding", "gzip");
        w.header().set("X-Bad", "line\r\nInjected: yes");
        w.header().add("Bad Key", "dropped");
        co_await write_text(w, "<html>");
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The handler's Connection: close holds; Transfer-Encoding is the
    // server's; a known encoding stops the type guess.
    EXPECT_EQ(client.read_until_close(),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Encoding: identity\r\n"
              "Date: Tue, 01 Jan 2030 00:00:00 GMT\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
              "X-Bad: line  Injected: yes\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n<html>\r\n0\r\n\r\n");
}

TEST(ServerResponse, WriteRules) {
    TestServer server([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        if (r.url.path == "/204") {
            w.write_header(204);
            auto ec = co_await w.write(asio::buffer("x", 1));
            w.header().set("X-Result", ec.message());
        } else {
            w.header().set("Content-Length", "3");
            auto ok = co_await w.write(asio::buffer("ab", 2));
            auto over = co_await w.write(asio::buffer("cd", 2));
            auto last = co_await w.write(asio::buffer("c", 1));
            EXPECT_FALSE(ok);
            EXPECT_EQ(over.message(), "http: wrote more than the declared Content-Length");
            EXPECT_FALSE(last);
        }
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /len HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(normalize_date(client.read_response()),
              "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Date: <date>\r\n\r\nabc");
    ASSERT_TRUE(client.send("GET /204 HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(normalize_date(client.read_response()), "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n");
}

TEST(ServerResponse, WritesReachTheClientAtOnce) {
    // The second piece is written only after the client, having received the
    // first, ends its request body: a server holding writes back would stall.
    TestServer server([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        co_await write_text(w, "first");
        co_await http_server_test::read_body(r);
        co_await write_text(w, "second");
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_EQ(normalize_date(client.read_until("first\r\n")),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
              "Date: <date>\r\n\r\n5\r\nfirst\r\n");
    ASSERT_TRUE(client.send("0\r\n\r\n"));
    EXPECT_EQ(client.read_until("0\r\n\r\n"), "6\r\nsecond\r\n0\r\n\r\n");
}

TEST(ServerResponse, FlushSendsTheHeadNow) {
    TestServer server([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        w.header().set("Content-Type", "text/event-stream");
        w.write_header(200);
        co_await w.flush();
        co_await http_server_test::read_body(r);
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n"));
    EXPECT_EQ(normalize_date(client.read_until("\r\n\r\n")),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
              "Date: <date>\r\n\r\n");
    ASSERT_TRUE(client.send("x"));
    EXPECT_EQ(client.read_until("0\r\n\r\n"), "0\r\n\r\n");
}

TEST(ServerResponse, AbortLeavesTheBodyUnfinished) {
    TestServer server([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        if (r.url.path == "/length") w.header().set("Content-Length", "100");
        co_await write_text(w, "part");
        w.abort();
    });
    for (const char* path : {"/chunked", "/length"}) {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
        const std::string got = client.read_until_close();
        EXPECT_TRUE(client.closed_by_server());
        const std::string body = got.substr(got.find("\r\n\r\n") + 4);
        EXPECT_EQ(body, std::string(path) == "/chunked" ? "4\r\npart\r\n" : "part") << path;
    }
}

TEST(ServerResponse, SuperfluousStatusIsLoggedAndIgnored) {
    TestServer server([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        w.write_header(404);
        w.write_header(200);
        co_return;
    });
    RawClient client(server.port());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string got = client.read_response();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    EXPECT_TRUE(std::regex_match(
        log, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: superfluous response.WriteHeader call\n")))
        << log;
}

}  // namespace
