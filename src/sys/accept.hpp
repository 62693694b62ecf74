#pragma once
// Accept failures that concern one incoming connection only.
#include <boost/system/error_code.hpp>

namespace sys {

// Whether an accept failed because the client ended its connection before it
// was taken, so the listener goes on accepting. Asio reports POSIX's cases as
// connection_aborted or connection_reset; Windows and Wine also use codes of
// their own (Wine: ERROR_UNEXP_NET_ERR for a client that reset).
bool lost_before_accept(const boost::system::error_code& ec);

}  // namespace sys
