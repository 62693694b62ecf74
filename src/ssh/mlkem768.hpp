#pragma once
// ML-KEM-768 (FIPS 203), the post-quantum half of the hybrid key exchange.
// Self-contained apart from OpenSSL's SHA-3 and SHAKE. Secret-dependent work
// (decryption, re-encryption, the implicit-rejection choice) runs without
// secret-dependent branches or table lookups (tests/constant_time checks
// that under valgrind).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/secret.hpp"
#include "ssh/wire.hpp"

namespace ssh::mlkem768 {

inline constexpr std::size_t kEncapsKeySize = 1184;
inline constexpr std::size_t kDecapsKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 64;  // d || z
inline constexpr std::size_t kMessageSize = 32;

using EncapsKey = std::array<std::uint8_t, kEncapsKeySize>;
using Ciphertext = std::array<std::uint8_t, kCiphertextSize>;

using DecapsKey = Secret<std::array<std::uint8_t, kDecapsKeySize>>;
using SharedSecret = Secret<std::array<std::uint8_t, kSharedSecretSize>>;

struct KeyPair {
    EncapsKey ek;
    DecapsKey dk;
};

// Every operation returns false if OpenSSL's hashing fails (out of memory).

// ML-KEM.KeyGen_internal from the 64-byte seed d || z.
bool keygen(std::span<const std::uint8_t, kSeedSize> seed, KeyPair& out);
// ML-KEM.KeyGen with a fresh seed; false when the random generator fails.
bool keygen(KeyPair& out);

// ML-KEM.Encaps_internal with the 32-byte message m. False, with nothing
// written, when ek fails the length or the modulus check.
bool encaps(ByteView ek, std::span<const std::uint8_t, kMessageSize> m, Ciphertext& ct, SharedSecret& ss);
// ML-KEM.Encaps with a fresh message; false also when the random generator fails.
bool encaps(ByteView ek, Ciphertext& ct, SharedSecret& ss);

// ML-KEM.Decaps with implicit rejection: a ciphertext of the right length
// always gives a secret (a pseudo-random one when it was tampered with).
// False only when ct is not 1088 bytes or dk fails its hash check.
bool decaps(const DecapsKey& dk, ByteView ct, SharedSecret& ss);

}  // namespace ssh::mlkem768
