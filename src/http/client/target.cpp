#include "http/client/target.hpp"

#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace http {

sys::Result<Target> target_of(const Url& url) {
    const std::string scheme = text::to_lower(url.scheme);
    if (scheme != "http" && scheme != "https") {
        return sys::Error("unsupported protocol scheme " + text::quote(url.scheme));
    }
    const std::string& authority = url.host;
    if (authority.empty()) return sys::Error("http: no Host in request URL");

    Target target;
    target.tls = scheme == "https";
    std::string port;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return sys::Error("http: invalid host " + text::quote(authority));
        target.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return sys::Error("http: invalid host " + text::quote(authority));
            port = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.rfind(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (port.empty()) port = target.tls ? "443" : "80";
    const bool ipv6 = target.host.find(':') != std::string::npos;
    target.address = (ipv6 ? "[" + target.host + "]" : target.host) + ":" + port;
    target.key = scheme + "://" + target.address;
    return target;
}

}  // namespace http
