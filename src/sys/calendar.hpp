#pragma once
// Calendar fields of a moment, for log lines and HTTP dates.
#include <ctime>

namespace sys {

// In the local time zone.
std::tm local_time(std::time_t when);

// In UTC.
std::tm utc_time(std::time_t when);

}  // namespace sys
