/*
 * Answers false for every code, so no accept error counts as a lost connection here.
 */
#include "sys/accept.hpp"

namespace sys {

bool lost_before_accept(const boost::system::error_code&) { return false; }

}  // namespace sys
