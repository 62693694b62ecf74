/*
 * Rebuilds a URL's text from its parts, escaping the user name and masking the password. An empty
 * part drops out with its separator, so a target with only a host reads "//host".
 */
#include "http/url.hpp"

#include <string>

namespace http {
namespace {

// Bytes that stand for themselves in the user name of a URL's user
// information; all others are percent-encoded.
bool userinfo_safe(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '$': case '&': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

void append_escaped_user(std::string& out, std::string_view user) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : user) {
        if (userinfo_safe(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half of the byte first: '@' is 0x40 and becomes "%40", so it cannot pass for
            // the end of the user information.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
}

}  // namespace

std::string Url::text() const {
    std::string out;
    if (!scheme.empty()) {
        out += scheme;
        out += ':';
    }
    if (!scheme.empty() || !host.empty() || user) {
        out += "//";
        if (user) {
            append_escaped_user(out, *user);
            // Tests for presence, not content: an empty password is masked as well.
            if (password) out += ":xxxxx";
            out += '@';
        }
        out += host;
    }
    // Without the slash, host "h" and path "a" would run together as "ha".
    if (!host.empty() && !path.empty() && path.front() != '/') out += '/';
    out += path;
    if (force_query || !raw_query.empty()) {
        out += '?';
        out += raw_query;
    }
    return out;
}

}  // namespace http
