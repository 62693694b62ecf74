#include "http/server/host_field.hpp"

#include <boost/url/parse.hpp>

namespace http {

bool valid_host_field(std::string_view value) {
    // An authority without user information is exactly host [":" port].
    const auto authority = boost::urls::parse_authority(value);
    if (!authority || authority->has_userinfo()) return false;
    if (!authority->has_port()) return true;
    // The grammar allows any run of digits; a TCP port has 16 bits.
    unsigned long port = 0;
    for (const char c : authority->port()) {
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535) return false;
    }
    return true;
}

}  // namespace http
