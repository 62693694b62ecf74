// The server's key-exchange value as each method reads it: Q_S for the
// curves, f for group 14, ciphertext and X25519 key for the hybrid method.
// Input: [method index][server value].
#include <cstddef>
#include <cstdint>

#include "ssh/kex_method.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const kMethods[] = {
        "mlkem768x25519-sha256", "curve25519-sha256",  "ecdh-sha2-nistp256",           "ecdh-sha2-nistp384",
        "ecdh-sha2-nistp521",    "diffie-hellman-group14-sha256",
    };
    if (size < 1) return 0;
    auto method = ssh::make_kex_method(kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])]);
    if (!method) __builtin_trap();
    auto k = method->shared_secret(ssh::ByteView(data + 1, size - 1));
    // A value of the wrong size must never give a secret.
    if (k && method->client_value().size() == 1216 && size - 1 != 1120) __builtin_trap();
    return 0;
}
