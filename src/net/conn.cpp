/*
 * Answers would_block with no bytes moved, which sends a caller on to the async form.
 */
#include "net/conn.hpp"

#include <boost/asio/error.hpp>

namespace net {

std::size_t ConnImpl::try_read_some(asio::mutable_buffer, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
}

std::size_t ConnImpl::try_write_some(asio::const_buffer, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
}

}  // namespace net
