/*
 * Raises the soft descriptor limit to the hard one, which needs no privilege; the Explorer check
 * is empty here.
 */
#include "sys/platform.hpp"

#include <sys/resource.h>

namespace sys {

void exit_if_started_from_explorer() {}

void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace sys
