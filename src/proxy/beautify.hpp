#pragma once
// Short texts for the log: durations and sizes without fractions.
#include <cstdint>
#include <string>

namespace proxy {

// Nanoseconds as "0" (under a millisecond), "<n>ms" or "<n>s"; no sign.
std::string beautify_duration(std::int64_t nanoseconds);

// Bytes as "<n>B", "<n>KB" or "<n>MB", in multiples of 1024.
std::string beautify_size(std::int64_t bytes);

}  // namespace proxy
