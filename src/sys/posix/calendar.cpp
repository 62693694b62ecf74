/*
 * Uses the reentrant localtime_r and gmtime_r, which fill the caller's tm instead of a shared one.
 */
#include "sys/calendar.hpp"

namespace sys {

std::tm local_time(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
}

std::tm utc_time(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    return tm;
}

}  // namespace sys
