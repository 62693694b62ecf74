#pragma once
// The ssh tests' scripted server on a loopback port, so that a real
// ssh::Client talks to it over TCP. It runs on the test's io_context and
// confirms every channel the client opens; the test scripts the server
// between runs of the loop, and decides when the server reads, so that the
// client's output can be made to back up.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <string>

#include "ssh/scripted_server.hpp"

namespace ssh::test {

class ScriptedPeer {
public:
    // Listens on `endpoint` (port 0: a free one) for one connection.
    ScriptedPeer(boost::asio::io_context& io, ServerOptions options,
                 boost::asio::ip::tcp::endpoint endpoint = {boost::asio::ip::address_v4::loopback(), 0});
    ~ScriptedPeer();

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // "127.0.0.1:port", for Client::connect.
    std::string address() const;
    // A client config that trusts this server's host key.
    SessionConfig client_config() const;
    ScriptedServer& server() { return server_; }

    // Each channel the client opens is confirmed with this window.
    std::uint32_t window = 2 * 1024 * 1024;

    // While paused nothing is read from the socket.
    void pause_reading() { paused_ = true; }
    void resume_reading();
    // Sends what the script made the server say.
    void flush();

private:
    boost::asio::awaitable<void> serve();
    boost::asio::awaitable<void> write_out();

    boost::asio::io_context& io_;
    ScriptedServer server_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
    bool paused_ = false;
    boost::asio::steady_timer resume_;
    Bytes pending_;
    bool writing_ = false;
};

// Runs the loop until `done` holds; false if it did not within a minute.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done);

}  // namespace ssh::test
