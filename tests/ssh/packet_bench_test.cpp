// Throughput of the packet layer per cipher for 32 KiB payloads, the size
// channel data travels in. Prints figures, asserts nothing about speed.
// Run explicitly: test_ssh_packet_bench --gtest_also_run_disabled_tests
// Times are this thread's CPU time, so other load on the machine does not
// distort them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "packet_support.hpp"
#include "ssh/packet.hpp"

namespace ssh {
namespace {

struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadClock, duration>;
    static time_point now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(duration(std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec));
    }
};

TEST(PacketBench, DISABLED_Throughput32KiB) {
    const test::Suite suites[] = {
        {"aes128-gcm@openssh.com", ""},
        {"aes256-gcm@openssh.com", ""},
        {"chacha20-poly1305@openssh.com", ""},
        {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
        {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
        {"aes128-ctr", "hmac-sha2-256"},
        {"aes128-ctr", "hmac-sha1"},
        {"none", ""},
    };
    constexpr std::size_t kPayload = 32 * 1024;
    constexpr std::size_t kPackets = 8192;  // 256 MiB each way
    const Bytes payload = test::make_payload(kPayload, 0);
    using Clock = ThreadClock;

    for (const test::Suite& suite : suites) {
        const DirectionKeys keys = test::random_keys(suite);
        PacketWriter w;
        PacketReader r;
        ASSERT_TRUE(w.set_keys(keys).ok());
        ASSERT_TRUE(r.set_keys(keys).ok());
        Bytes out;
        out.reserve(kPayload + 256);
        Clock::duration seal_time{}, open_time{};
        for (std::size_t i = 0; i < kPackets; ++i) {
            out.clear();
            auto t0 = Clock::now();
            w.seal(payload, out);
            auto t1 = Clock::now();
            // The copy stands in for the socket read into the reader's buffer.
            std::span<std::uint8_t> room = r.prepare(out.size());
            std::memcpy(room.data(), out.data(), out.size());
            r.commit(out.size());
            auto got = r.next();
            auto t2 = Clock::now();
            ASSERT_TRUE(got && got.value() && got.value()->size() == kPayload);
            seal_time += t1 - t0;
            open_time += t2 - t1;
        }
        const double mib = double(kPayload) * kPackets / (1024.0 * 1024.0);
        auto rate = [&](Clock::duration d) { return mib / std::chrono::duration<double>(d).count(); };
        std::printf("%-32s %-32s seal %8.0f MiB/s   open %8.0f MiB/s\n", suite.cipher.c_str(),
                    suite.mac.empty() ? "-" : suite.mac.c_str(), rate(seal_time), rate(open_time));
    }
}

}  // namespace
}  // namespace ssh
