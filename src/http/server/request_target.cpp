/*
 * Sorts a request target into one of its forms and fills a Url with the parts that form carries.
 * The order of the tests matters: CONNECT authorities come first, then "*", then paths, and what
 * remains must be an absolute URI.
 */
#include "http/server/request_target.hpp"

#include <boost/url/parse.hpp>

#include <string>

namespace http {

std::optional<Url> parse_request_target(std::string_view method, std::string_view target) {
    Url url;
    if (target.empty()) return std::nullopt;

    // A CONNECT target starting with '/' falls through to the path branch. An authority leaves the
    // path empty, which tells the two apart later.
    if (method == "CONNECT" && target.front() != '/') {
        // Authority-form: host and port exactly as the client wrote them.
        auto authority = boost::urls::parse_authority(target);
        if (!authority || authority->has_userinfo()) return std::nullopt;
        url.host = std::string(target);
        return url;
    }
    if (target == "*") {
        url.path = "*";
        return url;
    }
    if (target.front() == '/') {
        auto origin = boost::urls::parse_origin_form(target);
        if (!origin) return std::nullopt;
        // Percent escapes stay as sent: "/a%20b" is not decoded.
        url.path = std::string(origin->encoded_path());
        if (origin->has_query()) {
            url.raw_query = std::string(origin->encoded_query());
            // Tells "/a?" (true) from "/a" (false), as raw_query is empty for both.
            url.force_query = url.raw_query.empty();
        }
        return url;
    }

    auto absolute = boost::urls::parse_absolute_uri(target);
    if (!absolute) return std::nullopt;
    // Schemes compare without case; the transport expects "http" or "https".
    url.scheme = std::string(absolute->scheme());
    for (char& c : url.scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (absolute->has_userinfo()) {
        url.user = absolute->user();
        if (absolute->has_password()) url.password = absolute->password();
    }
    url.host = std::string(absolute->encoded_host_and_port());
    url.path = std::string(absolute->encoded_path());
    if (absolute->has_query()) {
        url.raw_query = std::string(absolute->encoded_query());
        url.force_query = url.raw_query.empty();
    }
    return url;
}

}  // namespace http
