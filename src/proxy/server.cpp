#include "proxy/server.hpp"

#include "http/server/error_reply.hpp"
#include "logging/logger.hpp"

namespace proxy {

boost::asio::awaitable<void> Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    const std::string url = r.url.text();
    logging::debug("serve", {{"proto", r.proto}, {"method", r.method}, {"url", url}});
    // The forwarders log their failures and answer the client themselves;
    // their Status is for callers that want it, and dispatch does not.
    if (r.method == "CONNECT") {
        (void)co_await direct->Connect(w, r);
        co_return;
    }
    if (!r.url.scheme.empty()) {
        logging::warn("clear request uri and headers", {{"url", url}});
        // No header of the client's reaches the origin: not its cookies,
        // credentials or identity.
        r.raw_target.clear();
        r.header.clear();
        (void)co_await direct->ServeHTTP(w, r);
        co_return;
    }
    logging::error("not a full URL path", {{"url", url}});
    // A proxy cannot serve a bare path; say so instead of a silent 200.
    co_await http::send_error(w, "not a full URL path", 400);
}

}  // namespace proxy
