// Throughput of the SSH packet layer per cipher for 32 KiB payloads, the
// size channel data travels in: sealing and opening in memory, no socket.
// Prints figures and asserts nothing about speed; see bench/README.md.
// Times are this thread's CPU time, so other load on the machine does not
// distort them.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "packet_support.hpp"
#include "ssh/packet.hpp"

namespace {

using namespace ssh;

struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadClock, duration>;
    static time_point now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(duration(std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec));
    }
};

constexpr std::size_t kPayload = 32 * 1024;
constexpr std::size_t kPackets = 8192;  // 256 MiB each way

// One suite: every packet sealed, copied into the reader as a socket read
// would, and opened again. False when a packet does not come back whole.
bool run(const test::Suite& suite, const Bytes& payload) {
    using Clock = ThreadClock;
    const DirectionKeys keys = test::random_keys(suite);
    PacketWriter w;
    PacketReader r;
    if (!w.set_keys(keys).ok() || !r.set_keys(keys).ok()) return false;
    Bytes out;
    out.reserve(kPayload + 256);
    Clock::duration seal_time{}, open_time{};
    for (std::size_t i = 0; i < kPackets; ++i) {
        out.clear();
        auto t0 = Clock::now();
        w.seal(payload, out);
        auto t1 = Clock::now();
        std::span<std::uint8_t> room = r.prepare(out.size());
        std::memcpy(room.data(), out.data(), out.size());
        r.commit(out.size());
        auto got = r.next();
        auto t2 = Clock::now();
        if (!got || !got.value() || got.value()->size() != kPayload) return false;
        seal_time += t1 - t0;
        open_time += t2 - t1;
    }
    const double mib = double(kPayload) * kPackets / (1024.0 * 1024.0);
    auto rate = [&](Clock::duration d) { return mib / std::chrono::duration<double>(d).count(); };
    std::printf("%-32s %-32s seal %8.0f MiB/s   open %8.0f MiB/s\n", suite.cipher.c_str(),
                suite.mac.empty() ? "-" : suite.mac.c_str(), rate(seal_time), rate(open_time));
    return true;
}

}  // namespace

int main() {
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
    const Bytes payload = test::make_payload(kPayload, 0);
    for (const test::Suite& suite : suites) {
        if (!run(suite, payload)) {
            std::fprintf(stderr, "%s %s: a packet did not come back whole\n", suite.cipher.c_str(), suite.mac.c_str());
            return 1;
        }
    }
    return 0;
}
