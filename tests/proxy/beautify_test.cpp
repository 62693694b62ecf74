#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "proxy/beautify.hpp"

namespace {

TEST(BeautifyDuration, Table) {
    constexpr std::int64_t ms = 1'000'000, s = 1'000'000'000;
    const struct {
        std::int64_t in;
        const char* out;
    } cases[] = {
        {0, "0"},
        {999'999, "0"},
        {ms, "1ms"},
        {999'999'999, "999ms"},
        {s, "1s"},
        {59'900 * ms, "59s"},
        {7200 * s, "7200s"},
        {-1500 * ms, "1s"},
        {-999'999, "0"},
        {std::numeric_limits<std::int64_t>::min(), "9223372036s"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036s"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::beautify_duration(c.in), c.out) << c.in;
}

TEST(BeautifySize, Table) {
    const struct {
        std::int64_t in;
        const char* out;
    } cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1KB"},
        {1'048'575, "1023KB"},
        {1'048'576, "1MB"},
        {5LL * 1024 * 1024 * 1024, "5120MB"},
        {-1, "-1B"},
        {-5000, "-5000B"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::beautify_size(c.in), c.out) << c.in;
}

}  // namespace
