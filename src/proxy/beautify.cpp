#include "proxy/beautify.hpp"

namespace proxy {

std::string beautify_duration(std::int64_t nanoseconds) {
    // The magnitude as unsigned, so that the most negative value has one too.
    const std::uint64_t a = nanoseconds < 0 ? 0 - static_cast<std::uint64_t>(nanoseconds)
                                            : static_cast<std::uint64_t>(nanoseconds);
    if (a < 1'000'000) return "0";
    if (a >= 1'000'000'000) return std::to_string(a / 1'000'000'000) + "s";
    return std::to_string(a / 1'000'000) + "ms";
}

std::string beautify_size(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + "B";
    if (bytes >= 1024 * 1024) return std::to_string(bytes / (1024 * 1024)) + "MB";
    return std::to_string(bytes / 1024) + "KB";
}

}  // namespace proxy
