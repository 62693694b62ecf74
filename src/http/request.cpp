/*
 * Default non-waiting read: would_block tells the caller that zero bytes is not the end.
 */
#include "http/request.hpp"

#include <boost/asio/error.hpp>

namespace http {

std::size_t Body::try_read_some(boost::asio::mutable_buffer, boost::system::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
}

}  // namespace http
