#include <gtest/gtest.h>

#include "http/status_text.hpp"

namespace {

TEST(StatusText, ThreeDigitsThenTheReasonIfAny) {
    const struct {
        int code;
        const char* reason;
        const char* want;
    } cases[] = {
        {200, "OK", "200 OK"},
        {299, "Very Fine Indeed", "299 Very Fine Indeed"},
        {200, "", "200"},
        {42, "odd", "042 odd"},
        {7, "", "007"},
        {0, "", "000"},
        {1234, "x", "1234 x"},
        {-5, "", "-05"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::status_text(c.code, c.reason), c.want);
}

}  // namespace
