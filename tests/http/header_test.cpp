#include <gtest/gtest.h>

#include "http/header.hpp"

namespace {

using http::Header;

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

// Lookups canonicalise a key of usual length on the stack and a long one on
// the heap; both, and a key left as it is, must meet what add() stored.
TEST(HeaderMap, LookupsMeetAddedKeysWhateverTheirLength) {
    const std::string long_lower = "x-" + std::string(100, 'a');
    const std::string long_canonical = "X-A" + std::string(99, 'a');
    const struct {
        std::string added, looked_up, stored;
    } cases[] = {
        {"content-length", "CONTENT-LENGTH", "Content-Length"},
        {long_lower, "X-" + std::string(100, 'A'), long_canonical},
        {std::string(64, 'b'), std::string(64, 'B'), "B" + std::string(63, 'b')},
        {"x y", "x y", "x y"},
    };
    for (const auto& c : cases) {
        Header h;
        h.add(c.added, "v");
        EXPECT_TRUE(h.has(c.looked_up)) << c.added;
        EXPECT_EQ(h.get(c.looked_up), "v") << c.added;
        EXPECT_EQ(h.begin()->first, c.stored);
        h.del(c.looked_up);
        EXPECT_TRUE(h.empty()) << c.added;
    }
    Header h;
    h.add("x y", "v");
    EXPECT_FALSE(h.has("X y"));
}

}  // namespace
