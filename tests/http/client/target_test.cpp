// Where the transport sends a URL's requests, and the URLs it refuses.
#include <gtest/gtest.h>

#include <string>

#include "http/client/target.hpp"

namespace {

// Fills in only the scheme and the host, the two parts these tables vary. The host goes in
// unparsed, with its port and brackets, so splitting it is left to the code under test.
sys::Result<http::Target> target_of(const char* scheme, const char* host) {
    http::Url url;
    url.scheme = scheme;
    url.host = host;
    return http::target_of(url);
}

TEST(TargetOf, AddressTlsNameAndPoolKey) {
    const struct {
        const char* scheme;
        const char* host;
        bool tls;
        const char* address;
        const char* tls_name;
        const char* key;
    } cases[] = {
        {"http", "origin.test", false, "origin.test:80", "origin.test", "http://origin.test:80"},
        {"HTTPS", "Origin.Test:8443", true, "Origin.Test:8443", "Origin.Test", "https://Origin.Test:8443"},
        {"https", "origin.test:", true, "origin.test:443", "origin.test", "https://origin.test:443"},
        {"http", "192.0.2.1:81", false, "192.0.2.1:81", "192.0.2.1", "http://192.0.2.1:81"},
        {"http", "[::1]", false, "[::1]:80", "::1", "http://[::1]:80"},
        {"https", "[2001:db8::1]:8443", true, "[2001:db8::1]:8443", "2001:db8::1", "https://[2001:db8::1]:8443"},
        {"http", "[::1]:", false, "[::1]:80", "::1", "http://[::1]:80"},
        // Kept as written: percent-encoding, a future IP literal, no name.
        {"http", "ex%41mple.test", false, "ex%41mple.test:80", "ex%41mple.test", "http://ex%41mple.test:80"},
        {"http", "[v1.x]:8080", false, "v1.x:8080", "v1.x", "http://v1.x:8080"},
        {"http", ":8080", false, ":8080", "", "http://:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
        auto target = target_of(c.scheme, c.host);
        // ASSERT, because the lines below dereference the result. A failure here ends the whole
        // test, so later cases are not run.
        ASSERT_TRUE(target.ok()) << target.error().message();
        EXPECT_EQ(target->tls, c.tls);
        EXPECT_EQ(target->address, c.address);
        EXPECT_EQ(target->host, c.tls_name);
        EXPECT_EQ(target->key, c.key);
    }
}

// The scheme is judged before the host: Gopher with an empty host reports the scheme. Messages
// quote the input as it was given, capital letters included.
TEST(TargetOf, RefusedSchemesAndHosts) {
    const struct {
        const char* scheme;
        const char* host;
        const char* error;
    } cases[] = {
        {"ftp", "origin.test", "unsupported protocol scheme \"ftp\""},
        {"Gopher", "", "unsupported protocol scheme \"Gopher\""},
        {"", "origin.test", "unsupported protocol scheme \"\""},
        {"http", "", "http: no Host in request URL"},
        {"https", "", "http: no Host in request URL"},
        {"http", "[::1", "http: invalid host \"[::1\""},
        {"http", "[::1]80", "http: invalid host \"[::1]80\""},
        // Not an authority: no IP literal, a port that is not a number,
        // user information.
        {"http", "[abc]", "http: invalid host \"[abc]\""},
        {"http", "origin.test:http", "http: invalid host \"origin.test:http\""},
        {"http", "user@origin.test", "http: invalid host \"user@origin.test\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
        auto target = target_of(c.scheme, c.host);
        // An accepted target has no error to read, so the test stops here instead of going on to
        // the message.
        ASSERT_FALSE(target.ok());
        EXPECT_EQ(target.error().message(), c.error);
    }
}

}  // namespace
