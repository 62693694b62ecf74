/*
 * Takes "host:port" texts apart and reads port numbers. Splitting works from the last colon, and
 * brackets decide whether the host may contain colons itself. The port comes back as unchecked
 * text, possibly empty; parse_port is the separate step that turns such text into a number.
 */
#include "sys/host_port.hpp"

namespace sys {
namespace {

Error address_error(std::string_view address, std::string_view why) {
    return Error("address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> split_host_port(std::string_view address) {
    constexpr std::string_view kMissingPort = "missing port in address";
    constexpr std::string_view kTooManyColons = "too many colons in address";

    // Finding a colon also proves the address is not empty, which front() below relies on.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return address_error(address, kMissingPort);

    std::string_view host;
    // Where the search for stray brackets starts. A leading pair moves both past itself: for
    // "[::1]:80" they become 1 and 5, the host "::1" and the port "80".
    std::size_t no_open_from = 0;
    std::size_t no_close_from = 0;
    if (address.front() == '[') {
        // The first ']' must stand right before the last ':'.
        const std::size_t end = address.find(']');
        if (end == std::string_view::npos) return address_error(address, "missing ']' in address");
        if (end + 1 == address.size()) return address_error(address, kMissingPort);
        // "[::1]:80:90" has a colon after the bracket but not the last one, so too many colons;
        // "[::1]x:80" has no port where one must start.
        if (end + 1 != colon) {
            if (address[end + 1] == ':') return address_error(address, kTooManyColons);
            return address_error(address, kMissingPort);
        }
        host = address.substr(1, end - 1);
        no_open_from = 1;
        no_close_from = end + 1;
    } else {
        host = address.substr(0, colon);
        // An unbracketed "::1" ends here, since its host part would be ":".
        if (host.find(':') != std::string_view::npos) return address_error(address, kTooManyColons);
    }
    if (address.find('[', no_open_from) != std::string_view::npos)
        return address_error(address, "unexpected '[' in address");
    if (address.find(']', no_close_from) != std::string_view::npos)
        return address_error(address, "unexpected ']' in address");
    return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

Result<std::uint16_t> parse_port(std::string_view text) {
    const std::string quoted = "parsing \"" + std::string(text) + "\": ";
    if (text.empty()) return Error(quoted + "invalid syntax");
    std::uint32_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return Error(quoted + "invalid syntax");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Capping at 65536 keeps the next step at 655369 or less, so value cannot wrap however
        // long the text is. "70000" is out of range, but "70000x" is invalid syntax.
        if (value > 65535) {
            overflow = true;
            value = 65536;  // keep scanning for a non-digit, which wins
        }
    }
    if (overflow) return Error(quoted + "value out of range");
    return static_cast<std::uint16_t>(value);
}

}  // namespace sys
