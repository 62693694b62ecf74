#pragma once
// The HTTP/1.1 client transport: one per process, every upstream connection
// made by its dial function, idle connections pooled per origin.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "http/conn.hpp"
#include "http/header.hpp"
#include "http/request.hpp"
#include "sys/error.hpp"

namespace http {

using DialFunc = std::function<boost::asio::awaitable<sys::Result<Conn>>(std::string network, std::string address)>;

struct Response {
    std::string status;  // "200 OK", as the origin sent it
    int status_code = 0;
    Header header;
    std::unique_ptr<Body> body;  // closing it (destroying it) releases the connection
};

class Transport {
public:
    explicit Transport(DialFunc dial);
    ~Transport();

    const DialFunc& dial() const { return dial_; }

    // One round trip of a client request: absolute URL (http or https),
    // headers as set on it, body streamed from it.
    boost::asio::awaitable<sys::Result<Response>> RoundTrip(Request& request);

private:
    DialFunc dial_;
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace http
