#pragma once
// A request's target as a URL.
#include <optional>
#include <string>

namespace http {

// The request target as a URL. Absolute-form fills every part the client
// wrote; origin-form only path and query; authority-form (CONNECT) only host.
struct Url {
    std::string scheme;
    std::optional<std::string> user;      // user name of the user information, if any
    std::optional<std::string> password;  // password of the user information, if any
    std::string host;                     // host[:port] as written
    std::string path;                     // as written, still percent-encoded
    std::string raw_query;
    bool force_query = false;             // a "?" with nothing after it

    // The text the log shows for this URL; a password reads "xxxxx".
    std::string text() const;
};

}  // namespace http
