// The server's key-exchange value as each method reads it: Q_S for the
// curves, f for group 14, ciphertext and X25519 key for the hybrid method.
// Input: [method index][server value]. Each method makes its key pair once,
// not once per input: key generation (a 2048-bit exponentiation for group
// 14) cost more than the check of the server's value, which leaves the
// method as it was.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ssh/kex_method.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const kMethods[] = {
        "mlkem768x25519-sha256", "curve25519-sha256",  "ecdh-sha2-nistp256",           "ecdh-sha2-nistp384",
        "ecdh-sha2-nistp521",    "diffie-hellman-group14-sha256",
    };
    constexpr std::size_t kCount = sizeof kMethods / sizeof kMethods[0];
    static const auto methods = [] {
        std::array<std::unique_ptr<ssh::KexMethod>, kCount> made;
        for (std::size_t i = 0; i < kCount; ++i) {
            made[i] = ssh::make_kex_method(kMethods[i]);
            if (!made[i]) __builtin_trap();
        }
        return made;
    }();
    if (size < 1) return 0;
    ssh::KexMethod* method = methods[data[0] % kCount].get();
    auto k = method->shared_secret(ssh::ByteView(data + 1, size - 1));
    // A value of the wrong size must never give a secret.
    if (k && method->client_value().size() == 1216 && size - 1 != 1120) __builtin_trap();
    return 0;
}
