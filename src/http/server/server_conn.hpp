#pragma once
// What the server keeps for one client connection while serving its
// requests one after another (internal to the HTTP server).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <optional>

#include "http/request.hpp"
#include "http/server/read_ahead.hpp"
#include "http/server/request_parser.hpp"

namespace http {

struct ServerConn {
    explicit ServerConn(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {
        // Responses are written at once where the socket takes them (see
        // write_all); only the rest waits.
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
    }

    boost::asio::ip::tcp::socket socket;
    // Kept across requests: bytes behind one request head belong to the next
    // request (or, after a takeover, to the handler).
    boost::beast::flat_buffer buffer;
    bool hijacked = false;
    // The input can no longer be parsed (a bad body, a failed read): no
    // further request on this connection.
    bool input_broken = false;
    // Per request: the response head is on the wire.
    bool head_sent = false;
    // Made for the connection's first request served with a read ahead.
    std::shared_ptr<ReadAhead> ahead;
};

// Reads more bytes from the client into the connection's buffer (first
// those a read ahead brought); false at end of stream or on failure (the
// error in ec).
boost::asio::awaitable<bool> fill(ServerConn& conn, boost::system::error_code& ec);

// Takes a running read ahead's bytes into the buffer, ending the read if
// none came yet: for a handler that may read the socket itself, which must
// not lose bytes to it.
boost::asio::awaitable<void> end_read_ahead(ServerConn& conn);

// The request body as the handler reads it, parsed as it arrives.
class RequestBody final : public Body {
public:
    RequestBody(ServerConn& conn, RequestParser& parser) : conn_(conn), parser_(parser) {}

    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer buffer) override;

    bool complete() const { return parser_.is_done(); }
    // "Expect: 100-continue" was asked for and the interim reply not sent.
    bool continue_pending() const { return parser_.expects_continue() && !continue_sent_; }

private:
    ServerConn& conn_;
    RequestParser& parser_;
    bool continue_sent_ = false;
};

}  // namespace http
