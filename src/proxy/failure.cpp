/*
 * Turns an upstream error into one log record and one reply, both chosen by whether it was a
 * time-out.
 */
#include "proxy/failure.hpp"

#include "http/server/error_reply.hpp"
#include "logging/logger.hpp"

namespace proxy {

boost::asio::awaitable<void> reply_failure(http::ResponseWriter& w, const sys::Error& error,
                                           std::string_view message, std::string_view timeout_message) {
    logging::error(error.timeout() ? timeout_message : message, {{"reason", error.message()}});
    // The client gets the error's own text; the caller's message goes only to the log.
    co_await http::send_error(w, error.message(), error.timeout() ? 504 : 500);
}

}  // namespace proxy
