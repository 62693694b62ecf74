#pragma once
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "http/server/handler.hpp"
#include "sys/error.hpp"

namespace proxy {

// Logs an upstream failure at ERROR under its message (the time-out one when
// the error is a time-out) and answers the client with the error reply: 504
// for a time-out, which is a failure and never an empty success, else 500.
boost::asio::awaitable<void> reply_failure(http::ResponseWriter& w, const sys::Error& error,
                                           std::string_view message, std::string_view timeout_message);

}  // namespace proxy
