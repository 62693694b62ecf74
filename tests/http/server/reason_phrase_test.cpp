#include <gtest/gtest.h>

#include "http/server/reason_phrase.hpp"

namespace {

TEST(ReasonPhrase, RegisteredPhrasesAndTheFallback) {
    const struct {
        int code;
        const char* want;
    } cases[] = {
        {200, "200 OK"},
        {100, "100 Continue"},
        {204, "204 No Content"},
        {404, "404 Not Found"},
        {413, "413 Content Too Large"},
        {431, "431 Request Header Fields Too Large"},
        {500, "500 Internal Server Error"},
        {511, "511 Network Authentication Required"},
        {299, "299 status code 299"},
        {418, "418 status code 418"},
        {999, "999 status code 999"},
        {42, "042 status code 42"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::status_line_text(c.code), c.want);
}

}  // namespace
