// The known_hosts check on an arbitrary file: patterns, negation, hashed
// names, markers, and keys that do not decode.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ssh/known_hosts.hpp"

namespace {

// An ed25519 key blob (type and 32 bytes) that seeds may list.
const ssh::Bytes& key_blob() {
    static const ssh::Bytes blob = [] {
        ssh::Writer w;
        w.string("ssh-ed25519").string(ssh::Bytes(32, 0x42));
        return w.take();
    }();
    return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // In memory: ext4 writes a file out when it is truncated on open, which
    // cost more than the check itself.
    static const std::string path = "/dev/shm/quoll_fuzz_known_hosts." + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const struct {
        const char* host;
        std::uint16_t port;
    } lookups[] = {{"example.com", 22}, {"127.0.0.1", 2222}, {"::1", 22}, {"[weird]", 0}};
    for (const auto& l : lookups) {
        ssh::check_known_host(path, l.host, l.port, key_blob(), {});
        ssh::check_known_host(path, l.host, l.port, key_blob(), key_blob());
    }
    return 0;
}
