#pragma once
// Test support for the HTTP server: a server on a loopback port running a
// handler written in the test, and a blocking raw client that sees the exact
// bytes. Every wait is bounded.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/server/handler.hpp"

namespace http_server_test {

using HandlerFn = std::function<boost::asio::awaitable<void>(http::ResponseWriter&, http::Request&)>;

class TestServer {
public:
    explicit TestServer(HandlerFn fn);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const;

private:
    struct FnHandler;
    boost::asio::io_context io_;
    std::unique_ptr<FnHandler> handler_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends everything; false when the server stopped taking bytes.
    bool send(std::string_view bytes);
    void shutdown_write();
    // Everything up to the server's end of stream (or the time limit).
    std::string read_until_close();
    // One response: its head and its body, framed by Content-Length or
    // chunked; without either, up to the end of stream.
    std::string read_response(bool head_request = false);
    std::string read_exact(std::size_t n);
    // Bytes up to and including marker.
    std::string read_until(std::string_view marker);
    // True when the server closed the connection (end of stream or reset)
    // within the time limit.
    bool closed_by_server();

private:
    bool fill();
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
    bool timed_out_ = false;
};

// The response with its Date value replaced by "<date>" once that value is
// checked to be an IMF-fixdate in GMT; "<no date>" marks a missing Date.
std::string normalize_date(const std::string& response);

// Reads the whole request body through Body::read_some.
boost::asio::awaitable<std::string> read_body(http::Request& r);

// Runs a command and gives its standard output; the exit status in *status.
std::string run_command(const std::string& command, int* status);

}  // namespace http_server_test
