#pragma once
// The HTTP/1.1 client transport: one per process, every upstream connection
// made by its dial function, idle connections pooled per origin.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "net/dial.hpp"
#include "http/client/response.hpp"
#include "http/request.hpp"
#include "sys/error.hpp"

namespace http {

class IdlePool;
class TlsClient;
class PersistConn;
struct Target;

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
    boost::asio::awaitable<sys::Result<std::shared_ptr<PersistConn>>> connect(const Target& target);

    net::DialFunc dial_;
    std::string user_agent_;
    std::unique_ptr<TlsClient> tls_;
    // Shared with the response bodies and idle watchers, which may outlive
    // a round trip.
    std::shared_ptr<IdlePool> pool_;
};

}  // namespace http
