/*
 * Hands plain requests to forward with the whole transport, and CONNECT requests to tunnel with
 * just its dial function.
 */
#include "proxy/direct.hpp"

#include "proxy/forward.hpp"
#include "proxy/tunnel.hpp"

namespace proxy {

boost::asio::awaitable<sys::Status> Direct::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    return forward(*transport, w, r);
}

boost::asio::awaitable<sys::Status> Direct::Connect(http::ResponseWriter& w, http::Request& r) {
    return tunnel(transport->dial(), w, r);
}

}  // namespace proxy
