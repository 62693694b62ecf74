#pragma once
// Test support for the client transport: origins on loopback ports written
// with raw sockets that record the exact bytes they receive, a dial function
// over real TCP, requests built by hand, and a runner with a time limit.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/client/transport.hpp"

namespace http_client_test {

namespace asio = boost::asio;

// Runs task on io until it finishes, at most 20 seconds; other work (origins,
// idle connections) stays pending for the next call.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(
        io, [&out, t = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(t)); },
        [&](std::exception_ptr e) {
            failure = e;
            finished = true;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    io.restart();
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(100));
        io.restart();
    }
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::runtime_error("test task did not finish in time");
    return std::move(*out);
}

// Lets pending handlers run for a while (closures, idle watches).
void settle(asio::io_context& io, std::chrono::milliseconds time = std::chrono::milliseconds(100));

// One accepted connection of an origin, as its script sees it.
class Peer {
public:
    Peer(asio::ip::tcp::socket socket, std::shared_ptr<std::vector<std::string>> log)
        : socket_(std::move(socket)), log_(std::move(log)) {}
    // One whole request (head, then a body framed by Content-Length or
    // chunked), as received; empty when the client closed first.
    asio::awaitable<std::string> read_request();
    asio::awaitable<void> send(std::string bytes);
    // True when the client closed the connection (end of stream) before
    // sending anything more.
    asio::awaitable<bool> wait_closed();
    void close();

private:
    asio::awaitable<bool> fill();
    asio::ip::tcp::socket socket_;
    std::shared_ptr<std::vector<std::string>> log_;
    std::string pending_;
};

using Script = std::function<asio::awaitable<void>(Peer& peer, int connection)>;

// An origin on 127.0.0.1: runs the script for each connection it accepts
// (counting from 0) and keeps every request it read.
class Origin {
public:
    Origin(asio::io_context& io, Script script);
    ~Origin();

    std::uint16_t port() const { return port_; }
    int accepted() const { return *accepted_; }
    const std::vector<std::string>& requests() const { return *requests_; }

    // A script that answers every request on the connection with response,
    // until the client closes.
    static Script answer_all(std::string response);

private:
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::shared_ptr<int> accepted_ = std::make_shared<int>(0);
    std::shared_ptr<std::vector<std::string>> requests_ = std::make_shared<std::vector<std::string>>();
};

// Dials 127.0.0.1:port whatever the address asked for, counting dials and
// keeping the addresses asked for.
struct Dialer {
    explicit Dialer(std::uint16_t p = 0) : port(p) {}
    std::uint16_t port;
    int dials = 0;
    std::vector<std::string> addresses;
    net::DialFunc func();
};

// A body served from a string in pieces of at most piece bytes. Its
// non-blocking read serves a piece on every other call and would block on
// the others, as a socket's does when the data comes in bursts.
class StringBody : public http::Body {
public:
    explicit StringBody(std::string data, std::size_t piece = 1 << 20) : data_(std::move(data)), piece_(piece) {}
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        asio::mutable_buffer buffer) override;
    std::size_t try_read_some(asio::mutable_buffer buffer, boost::system::error_code& ec) override;
    std::size_t taken() const { return offset_; }

private:
    std::size_t take(asio::mutable_buffer buffer, boost::system::error_code& ec);

    std::string data_;
    std::size_t piece_;
    std::size_t offset_ = 0;
    unsigned tries_ = 0;
};

// A request as the proxy hands it over: absolute URL split into its parts,
// headers cleared, no body unless one is set.
http::Request make_request(const std::string& method, const std::string& url);

struct BodyText {
    std::string text;
    boost::system::error_code error;  // the read error; eof is not one
};
// Reads a body to its end in pieces of at most `piece` bytes; with
// `try_first`, as the proxy relays one: each piece read without waiting if
// it can be, waited for only when that would block.
asio::awaitable<BodyText> read_all(http::Body& body, std::size_t piece = 4096, bool try_first = false);

// data as one gzip member.
std::string gzip(const std::string& data);

// An origin, a dialer that reaches it and a transport that uses the dialer,
// on one io_context. URLs name the origin "origin.test".
struct Stage {
    asio::io_context io;
    Dialer dialer;
    std::unique_ptr<Origin> origin;
    std::unique_ptr<http::Transport> transport;

    void start(Script script);
    std::string url(const std::string& path) const;
    std::string origin_key() const;  // "http://origin.test:<port>"
    sys::Result<http::Response> round_trip(http::Request& request);
    BodyText read(http::Response& response);
};

}  // namespace http_client_test
