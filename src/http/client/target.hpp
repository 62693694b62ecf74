#pragma once
// Where the requests of a URL go: the connection to make and the pool it
// belongs to.
#include <string>

#include "http/url.hpp"
#include "sys/error.hpp"

namespace http {

struct Target {
    bool tls = false;
    std::string address;  // host:port, an IPv6 literal in brackets
    std::string host;     // without port and brackets: the name TLS checks
    std::string key;      // the pool's name for the origin
};

// The target of an absolute http or https URL; an error for a scheme or
// host we cannot use.
sys::Result<Target> target_of(const Url& url);

}  // namespace http
