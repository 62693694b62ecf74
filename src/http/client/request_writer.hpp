#pragma once
// What the origin receives of a forwarded request: the head as the transport
// frames it, then the body streamed from the client.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/conn.hpp"
#include "http/request.hpp"
#include "sys/error.hpp"

namespace http {

using boost::system::error_code;

// The request line and header block, in this order: Host, User-Agent, the
// body framing, the request's own headers (normally none), Connection
// "close" when asked, Accept-Encoding "gzip" when ask_gzip.
sys::Result<std::string> request_head(const Request& request, std::string_view user_agent, bool ask_gzip);

// True when the request carries body bytes (a declared length or chunks).
bool has_body(const Request& request);

struct WriteOutcome {
    boost::system::error_code ec;
    bool body_failed = false;       // reading the request body failed, not the connection
    std::int64_t body_read = 0;     // bytes taken from the request body
};

// Writes head and body; the head goes out with the first piece of the body.
boost::asio::awaitable<WriteOutcome> write_request(net::Conn& conn, const std::string& head, Request& request);

}  // namespace http
