// The server against a real client: curl.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "server_fixture.hpp"
#include "http/server/error_reply.hpp"

namespace {

namespace asio = boost::asio;
using http_server_test::read_body;
using http_server_test::run_command;
using http_server_test::TestServer;

// Echoes the request body with a line about the request in front.
asio::awaitable<void> echo(http::ResponseWriter& w, http::Request& r) {
    const std::string body = co_await read_body(r);
    std::string text = r.method + " " + r.proto + " " + r.url.text() + " " + std::to_string(body.size()) + "\n";
    if (r.url.path == "/length") w.header().set("Content-Length", std::to_string(text.size() + body.size()));
    co_await w.write(asio::buffer(text));
    co_await w.write(asio::buffer(body));
}

std::string curl(const std::string& args, int* status) {
    return run_command("curl --silent --show-error --max-time 20 " + args + " 2>&1", status);
}

class TempFile {
public:
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/quoll-http-XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        ::close(fd);
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(ServerWithCurl, RequestsAndFraming) {
    TestServer server(echo);
    int status = 0;
    EXPECT_EQ(curl(server.url("/a?b=1"), &status), "GET HTTP/1.1 /a?b=1 0\n");
    EXPECT_EQ(status, 0);

    // Chunked response to an HTTP/1.1 client, close-delimited to HTTP/1.0.
    const std::string chunked = curl("--include " + server.url("/"), &status);
    EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
    const std::string old = curl("--http1.0 --include " + server.url("/"), &status);
    EXPECT_EQ(old.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos) << old;
    EXPECT_NE(old.find("\r\n\r\nGET HTTP/1.0 / 0\n"), std::string::npos) << old;
    EXPECT_EQ(status, 0);
}

TEST(ServerWithCurl, UploadsByLengthChunkedAndAfterContinue) {
    TestServer server(echo);
    std::string data(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    TempFile file(data);
    const std::string want_tail = " " + std::to_string(data.size()) + "\n" + data;
    int status = 0;
    struct Case {
        const char* name;
        std::string args;
    };
    const Case cases[] = {
        // curl asks for "100 Continue" before a body this large.
        {"by length", "--data-binary @" + file.path()},
        {"chunked", "-H 'Transfer-Encoding: chunked' --data-binary @" + file.path()},
        {"length response", "-X PUT --data-binary @" + file.path()},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(c.name) == "length response" ? "/length" : "/up";
        const std::string got = curl(c.args + " " + server.url(path), &status);
        EXPECT_EQ(status, 0) << c.name;
        ASSERT_GE(got.size(), want_tail.size()) << c.name << ": " << got.substr(0, 200);
        EXPECT_EQ(got.substr(got.size() - want_tail.size()), want_tail) << c.name;
    }
}

TEST(ServerWithCurl, KeepAliveReusesTheConnection) {
    TestServer server(echo);
    int status = 0;
    const std::string got =
        curl("--write-out '[%{num_connects}]' " + server.url("/1") + " " + server.url("/2"), &status);
    EXPECT_EQ(got, "GET HTTP/1.1 /1 0\n[1]GET HTTP/1.1 /2 0\n[0]");
    EXPECT_EQ(status, 0);
    // HTTP/1.0 keeps the connection when asked to and the length is known.
    const std::string old = curl("--http1.0 -H 'Connection: keep-alive' --write-out '[%{num_connects}]' " +
                                     server.url("/length") + " " + server.url("/length"),
                                 &status);
    EXPECT_EQ(old, "GET HTTP/1.0 /length 0\n[1]GET HTTP/1.0 /length 0\n[0]");
    EXPECT_EQ(status, 0);
}

TEST(ServerWithCurl, ErrorReplyAndHead) {
    TestServer server([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        co_await http::send_error(w, "no such thing", 404);
    });
    int status = 0;
    const std::string got = curl("--write-out '|%{http_code}|%{content_type}' " + server.url("/"), &status);
    EXPECT_EQ(got, "no such thing\n|404|text/plain; charset=utf-8");
    const std::string head = curl("--head " + server.url("/"), &status);
    EXPECT_NE(head.find("Content-Length: 14\r\n"), std::string::npos) << head;
    EXPECT_EQ(status, 0);
}

}  // namespace
