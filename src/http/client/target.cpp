#include "http/client/target.hpp"

#include <boost/url/parse.hpp>

#include <string_view>

#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace http {

sys::Result<Target> target_of(const Url& url) {
    const std::string scheme = text::to_lower(url.scheme);
    if (scheme != "http" && scheme != "https") {
        return sys::Error("unsupported protocol scheme " + text::quote(url.scheme));
    }
    if (url.host.empty()) return sys::Error("http: no Host in request URL");
    // The URL's authority holds no user information: a host that does is
    // not one.
    const auto authority = boost::urls::parse_authority(url.host);
    if (!authority || authority->has_userinfo()) return sys::Error("http: invalid host " + text::quote(url.host));

    Target target;
    target.tls = scheme == "https";
    // An IP literal without its brackets; a name as written, escapes and all.
    target.host = std::string_view(authority->encoded_host_address());
    std::string_view port = authority->port();
    if (port.empty()) port = target.tls ? "443" : "80";
    const bool ipv6 = target.host.find(':') != std::string::npos;
    target.address = (ipv6 ? "[" + target.host + "]" : target.host) + ":" + std::string(port);
    target.key = scheme + "://" + target.address;
    return target;
}

}  // namespace http
