#include "logging/logger.hpp"
#include "proxy/server.hpp"

namespace proxy {

boost::asio::awaitable<void> Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    const std::string url = r.url.text();
    logging::debug("serve", {{"proto", r.proto}, {"method", r.method}, {"url", url}});
    if (r.method == "CONNECT") {
        co_await direct->Connect(w, r);
        co_return;
    }
    if (!r.url.scheme.empty()) {
        logging::warn("clear request uri and headers", {{"url", url}});
        // No header of the client's reaches the origin: not its cookies,
        // credentials or identity. Only what the origin needs to read a body
        // the client sends stays (its type and coding): without it a form
        // or a file upload from a browser is bytes nobody can parse.
        r.raw_target.clear();
        http::Header body_fields;
        for (const std::string_view key : {"Content-Type", "Content-Encoding"}) {
            if (const auto* values = r.header.values(key)) {
                for (const auto& value : *values) body_fields.add(key, value);
            }
        }
        r.header = std::move(body_fields);
        co_await direct->ServeHTTP(w, r);
        co_return;
    }
    logging::error("not a full URL path", {{"url", url}});
    // A proxy cannot serve a bare path; say so instead of a silent 200.
    co_await http::send_error(w, "not a full URL path", 400);
}

}  // namespace proxy
