#include <gtest/gtest.h>

#include "http/server/request_target.hpp"

namespace {

TEST(RequestTarget, Forms) {
    auto abs = http::parse_request_target("GET", "HTTP://u%20x:p@Example.com:81/a/b%2F?q=1");
    ASSERT_TRUE(abs);
    EXPECT_EQ(abs->scheme, "http");
    EXPECT_EQ(abs->user, "u x");
    EXPECT_EQ(abs->password, "p");
    EXPECT_EQ(abs->host, "Example.com:81");
    EXPECT_EQ(abs->path, "/a/b%2F");
    EXPECT_EQ(abs->raw_query, "q=1");
    EXPECT_EQ(abs->text(), "http://u%20x:xxxxx@Example.com:81/a/b%2F?q=1");

    auto ipv6 = http::parse_request_target("GET", "http://[::1]:8080");
    ASSERT_TRUE(ipv6);
    EXPECT_EQ(ipv6->host, "[::1]:8080");
    EXPECT_EQ(ipv6->path, "");

    auto origin = http::parse_request_target("GET", "/p?");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->scheme, "");
    EXPECT_EQ(origin->host, "");
    EXPECT_EQ(origin->path, "/p");
    EXPECT_TRUE(origin->force_query);

    auto star = http::parse_request_target("OPTIONS", "*");
    ASSERT_TRUE(star);
    EXPECT_EQ(star->path, "*");

    auto connect = http::parse_request_target("CONNECT", "[2001:db8::1]:443");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->host, "[2001:db8::1]:443");
    EXPECT_EQ(connect->text(), "//[2001:db8::1]:443");

    auto no_port = http::parse_request_target("CONNECT", "example.com");
    ASSERT_TRUE(no_port);
    EXPECT_EQ(no_port->host, "example.com");

    auto connect_path = http::parse_request_target("CONNECT", "/tunnel");
    ASSERT_TRUE(connect_path);
    EXPECT_EQ(connect_path->host, "");
    EXPECT_EQ(connect_path->path, "/tunnel");

    // Only CONNECT has the authority form, without user information.
    EXPECT_FALSE(http::parse_request_target("GET", "http://exa mple.com/"));
    EXPECT_FALSE(http::parse_request_target("GET", ""));
    EXPECT_FALSE(http::parse_request_target("GET", "/a b"));
    EXPECT_FALSE(http::parse_request_target("CONNECT", "user@host:443"));
}

}  // namespace
