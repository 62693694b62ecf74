/*
 * Uses Microsoft's localtime_s and gmtime_s, which take the result first and the time second.
 */
#include "sys/calendar.hpp"

namespace sys {

std::tm local_time(std::time_t when) {
    std::tm tm{};
    localtime_s(&tm, &when);
    return tm;
}

std::tm utc_time(std::time_t when) {
    std::tm tm{};
    gmtime_s(&tm, &when);
    return tm;
}

}  // namespace sys
