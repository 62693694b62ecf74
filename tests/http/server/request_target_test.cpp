#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "http/server/request_target.hpp"

namespace {

auto fields(const http::Url& u) {
    return std::make_tuple(u.scheme, u.user, u.password, u.host, u.path, u.raw_query, u.force_query);
}

TEST(RequestTarget, Forms) {
    struct Case {
        std::string_view method;
        std::string_view target;
        http::Url want;
        std::string_view text;  // what the log shows
    };
    const Case cases[] = {
        // method, target, {scheme, user, password, host, path, raw_query, force_query}, text
        {"GET", "HTTP://u%20x:p@Example.com:81/a/b%2F?q=1",
         {"http", "u x", "p", "Example.com:81", "/a/b%2F", "q=1", false},
         "http://u%20x:xxxxx@Example.com:81/a/b%2F?q=1"},
        {"GET", "http://[::1]:8080", {"http", {}, {}, "[::1]:8080", "", "", false}, "http://[::1]:8080"},
        {"GET", "/p?", {"", {}, {}, "", "/p", "", true}, "/p?"},
        {"OPTIONS", "*", {"", {}, {}, "", "*", "", false}, "*"},
        {"CONNECT", "[2001:db8::1]:443", {"", {}, {}, "[2001:db8::1]:443", "", "", false}, "//[2001:db8::1]:443"},
        {"CONNECT", "example.com", {"", {}, {}, "example.com", "", "", false}, "//example.com"},
        {"CONNECT", "/tunnel", {"", {}, {}, "", "/tunnel", "", false}, "/tunnel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        const auto got = http::parse_request_target(c.method, c.target);
        ASSERT_TRUE(got);
        EXPECT_EQ(fields(*got), fields(c.want));
        EXPECT_EQ(got->text(), c.text);
    }
}

TEST(RequestTarget, Refused) {
    // Only CONNECT has the authority form, without user information.
    EXPECT_FALSE(http::parse_request_target("GET", "http://exa mple.com/"));
    EXPECT_FALSE(http::parse_request_target("GET", ""));
    EXPECT_FALSE(http::parse_request_target("GET", "/a b"));
    EXPECT_FALSE(http::parse_request_target("CONNECT", "user@host:443"));
}

}  // namespace
