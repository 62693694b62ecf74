/*
 * Picks out two Windows network errors that count as a connection lost before it was accepted.
 */
#include "sys/accept.hpp"

#include <windows.h>

namespace sys {

bool lost_before_accept(const boost::system::error_code& ec) {
    // Numbers mean different things in different categories, so the category is checked too.
    return ec.category() == boost::system::system_category() &&
           (ec.value() == ERROR_NETNAME_DELETED || ec.value() == ERROR_UNEXP_NET_ERR);
}

}  // namespace sys
