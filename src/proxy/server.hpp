#pragma once
// The proxy's HTTP handler: every request the listener receives comes to
// ServeHTTP, which sends it on through Direct.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/server/handler.hpp"
#include "proxy/direct.hpp"

namespace proxy {

class Server : public http::Handler {
public:
    Server(std::shared_ptr<void> client, std::shared_ptr<Direct> direct)
        : client(std::move(client)), direct(std::move(direct)) {}

    boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

    // The SSH connection every dial travels over, as the handler's record
    // names it. The proxy never uses it, and the dial function's own
    // reference is what keeps it alive.
    const std::shared_ptr<void> client;
    const std::shared_ptr<Direct> direct;
};

}  // namespace proxy
