#include "http/server/error_reply.hpp"

#include <boost/asio/buffer.hpp>

#include <string>

namespace http {

boost::asio::awaitable<void> send_error(ResponseWriter& w, std::string_view text, int status) {
    Header& h = w.header();
    h.del("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.write_header(status);
    const std::string body = std::string(text) + "\n";
    // The whole body goes in one piece, so a fresh response can state its
    // length; after a status already written it just continues that body.
    co_await w.write_last(boost::asio::buffer(body));
}

}  // namespace http
