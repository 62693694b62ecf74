/*
 * Turns Boost error codes into Errors, wording end of stream as "EOF" and flagging Asio's
 * timed_out as a time-out.
 */
#include "sys/error.hpp"

#include <boost/asio/error.hpp>

namespace sys {

Error from_error_code(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return Error("EOF");
    return Error(error_text(ec), ec == boost::asio::error::timed_out);
}

}  // namespace sys
