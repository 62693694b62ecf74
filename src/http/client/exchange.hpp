#pragma once
// One exchange on an upstream connection: the request out, the final
// response head in.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "http/client/response_parser.hpp"
#include "http/request.hpp"
#include "sys/error.hpp"

namespace http {

class PersistConn;

struct Exchange {
    sys::Status status;
    std::unique_ptr<ResponseParser> parser;  // holds the final head once status is ok
    bool got_byte = false;                   // some of a response arrived
    bool request_written = false;
    std::int64_t body_read = 0;              // bytes taken from the request body
};

// Writes the request (its head already framed) while reading the response
// head, skipping interim (1xx) heads. The error, if any, is the one the
// caller will read: of the side that failed first.
boost::asio::awaitable<Exchange> exchange(PersistConn& pc, Request& request, const std::string& head,
                                          bool head_request);

}  // namespace http
