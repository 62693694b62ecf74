#pragma once
// The HTTP/1.1 client transport: one per process, every upstream connection
// made by its dial function, idle connections pooled per origin.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "net/dial.hpp"
#include "http/header.hpp"
#include "http/request.hpp"
#include "sys/error.hpp"

namespace http {

struct Response {
    std::string status;  // "200 OK", as the origin sent it
    int status_code = 0;
    Header header;
    std::unique_ptr<Body> body;  // never null; closing it (destroying it) releases the connection
};

class IdlePool;
class TlsClient;
class PersistConn;

class Transport {
public:
    Transport(net::DialFunc dial, std::string user_agent);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    const net::DialFunc& dial() const { return dial_; }

    // One round trip of a client request: absolute URL (http or https),
    // headers as set on it, body streamed from it.
    boost::asio::awaitable<sys::Result<Response>> RoundTrip(Request& request);

    // Idle connections kept for the origin "<scheme>://<host>:<port>".
    std::size_t idle_count(const std::string& origin) const;

private:
    struct Target;
    // Where a URL's requests go; an error for a scheme or host we cannot use.
    static sys::Result<Target> target_of(const Url& url);
    boost::asio::awaitable<sys::Result<std::shared_ptr<PersistConn>>> connect(const Target& target);

    net::DialFunc dial_;
    std::string user_agent_;
    std::unique_ptr<TlsClient> tls_;
    // Shared with the response bodies and idle watchers, which may outlive
    // a round trip.
    std::shared_ptr<IdlePool> pool_;
};

}  // namespace http
