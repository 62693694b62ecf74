#pragma once
// The proxy handler in process: the real HTTP server on a loopback port with
// proxy::Server as its handler, a transport over a dial function the test
// chooses, and a raw client, all on one io_context that the test drives.
// What quoll logs meanwhile is captured, with the parts that vary (the
// date, durations) masked.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/dial.hpp"
#include "proxy/server.hpp"

namespace proxy_test {

namespace asio = boost::asio;

// The client's view of one connection and the log lines written meanwhile.
struct Exchange {
    std::string reply;  // every byte the proxy sent until it closed
    std::string log;    // "LEVEL message key=value..." lines, dates cut off
};

class ProxyStage {
public:
    asio::io_context io;

    // Starts the proxy, dialling through `dial`; its transport's User-Agent
    // is "quoll/test".
    void start(net::DialFunc dial);

    // Sends request and reads until the proxy closes. A CONNECT request's
    // client then sends `after` once the reply head (up to the first blank
    // line) is in and ends its sending side; a plain request should ask for
    // "Connection: close". Runs until that is done and `last_log` has been
    // logged, at most 10 seconds.
    Exchange exchange(const std::string& request, const std::string& after, const std::string& last_log);

private:
    std::unique_ptr<proxy::Server> server_;
    std::unique_ptr<asio::ip::tcp::acceptor> listener_;
    std::uint16_t port_ = 0;
};

// A dial function that always fails with error.
net::DialFunc failing_dial(sys::Error error);

// An upstream on 127.0.0.1, for plain requests and tunnels alike: takes
// connections one at a time, reads until `until` has arrived (until the
// client's end of stream when empty), then sends `reply` and closes. Its
// dial function connects to it whatever the address asked for.
class Target {
public:
    Target(asio::io_context& io, std::string reply, std::string until = "");
    net::DialFunc dial();
    const std::string& received() const { return *received_; }
    int accepted() const { return *accepted_; }

private:
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<std::string> received_ = std::make_shared<std::string>();
    std::shared_ptr<int> accepted_ = std::make_shared<int>(0);
};

}  // namespace proxy_test
