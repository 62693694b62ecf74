#pragma once
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "http/server/handler.hpp"

namespace http {

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes
// the status, then the text and a line feed.
boost::asio::awaitable<void> send_error(ResponseWriter& w, std::string_view text, int status);

}  // namespace http
