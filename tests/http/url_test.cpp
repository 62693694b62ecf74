#include <gtest/gtest.h>

#include "http/url.hpp"

namespace {

using http::Url;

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

}  // namespace
