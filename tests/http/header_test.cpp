#include <gtest/gtest.h>

#include "http/header.hpp"
#include "http/request.hpp"
#include "http/request_target.hpp"

namespace {

using http::Header;
using http::Url;

TEST(CanonicalKey, Cases) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-TYPE", "Content-Type"},
        {"x-forwarded-for", "X-Forwarded-For"},
        {"etag", "Etag"},
        {"www-authenticate", "Www-Authenticate"},
        {"x--a", "X--A"},
        {"-foo", "-Foo"},
        {"x-1a", "X-1a"},
        {"a_b-c", "A_b-C"},
        {"", ""},
        // A byte that no field name may hold leaves the key as it is.
        {"content type", "content type"},
        {"héader", "héader"},
        {"x:y", "x:y"},
    };
    for (const auto& c : cases) EXPECT_EQ(Header::canonical_key(c.in), c.want) << c.in;
}

TEST(HeaderMap, KeysMeetUnderCanonicalFormAndKeepValueOrder) {
    Header h;
    h.add("set-cookie", "a=1");
    h.add("SET-COOKIE", "b=2");
    h.add("Set-Cookie", "c=3");
    ASSERT_NE(h.values("set-Cookie"), nullptr);
    EXPECT_EQ(*h.values("set-Cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    EXPECT_EQ(h.get("Set-Cookie"), "a=1");
    EXPECT_EQ(h.begin()->first, "Set-Cookie");

    h.set("set-cookie", "only");
    EXPECT_EQ(*h.values("Set-Cookie"), std::vector<std::string>{"only"});
    h.del("SET-cookie");
    EXPECT_FALSE(h.has("Set-Cookie"));
    EXPECT_EQ(h.get("Set-Cookie"), "");
    EXPECT_TRUE(h.empty());
}

TEST(UrlText, Forms) {
    Url absolute{"http", "user", "secret", "example.com:8080", "/a%20b", "x=1&y", false};
    EXPECT_EQ(absolute.text(), "http://user:xxxxx@example.com:8080/a%20b?x=1&y");

    Url no_password{"http", "jane doe@x", std::nullopt, "h", "/", "", false};
    EXPECT_EQ(no_password.text(), "http://jane%20doe%40x@h/");

    Url bare{"https", std::nullopt, std::nullopt, "example.com", "", "", false};
    EXPECT_EQ(bare.text(), "https://example.com");

    Url empty_query{"http", std::nullopt, std::nullopt, "h", "/p", "", true};
    EXPECT_EQ(empty_query.text(), "http://h/p?");

    Url origin{"", std::nullopt, std::nullopt, "", "/index.html", "q=1", false};
    EXPECT_EQ(origin.text(), "/index.html?q=1");

    Url connect{"", std::nullopt, std::nullopt, "192.0.2.10:443", "", "", false};
    EXPECT_EQ(connect.text(), "//192.0.2.10:443");

    Url asterisk{"", std::nullopt, std::nullopt, "", "*", "", false};
    EXPECT_EQ(asterisk.text(), "*");
}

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
