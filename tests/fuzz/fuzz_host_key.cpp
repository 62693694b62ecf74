// Server host keys and certificates as the server sends them, and the check
// of a signature over the exchange hash with each algorithm that could have
// been negotiated. Input: [u16 blob length][blob][signature blob].
#include <cstddef>
#include <cstdint>

#include "ssh/host_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t n = (std::size_t{data[0]} << 8) | data[1];
    n = std::min(n, size - 2);
    const ssh::ByteView blob(data + 2, n);
    const ssh::ByteView signature(data + 2 + n, size - 2 - n);
    static const ssh::Bytes hash(32, 0x5a);

    ssh::parse_public_key(blob);
    auto key = ssh::parse_host_key(blob);
    if (!key) return 0;
    for (const char* alg : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                            "rsa-sha2-256", "rsa-sha2-512", "ssh-rsa", "ssh-dss", "ssh-ed25519-cert-v01@openssh.com",
                            "rsa-sha2-512-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com"})
        ssh::verify_host_signature(*key, alg, signature, hash);
    if (key->certificate) ssh::check_host_certificate(*key->certificate, "example.com", 1700000000);
    return 0;
}
