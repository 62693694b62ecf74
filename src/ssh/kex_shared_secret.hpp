#pragma once
// The shared secret K of the key exchanges: the key agreement they run in
// OpenSSL, K in the mpint form the classical ones hash, and the X25519 half.
#include <openssl/types.h>

#include "ssh/openssl_ptr.hpp"
#include "ssh/secret.hpp"
#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

// The raw secret of `ours` with `peer`, or `failure` as the error.
sys::Result<SecretBytes> raw_shared_secret(EVP_PKEY* ours, EVP_PKEY* peer, const char* failure);

// K as the classical exchanges put it into the hash: the raw secret read as
// an unsigned big-endian number, encoded as an mpint.
SecretBytes mpint_k(const SecretBytes& raw);

// Our X25519 half (RFC 7748): a fresh key pair for one exchange.
class X25519 {
public:
    static constexpr std::size_t kSize = 32;

    // What the two exchanges that use it say when the server's half is bad.
    struct Errors {
        const char* invalid;    // not a key
        const char* failed;     // the key agreement failed
        const char* all_zero;   // a low-order point (RFC 7748 section 6.1)
    };

    X25519();
    // False when key generation failed.
    bool ok() const { return key_ != nullptr; }
    // Our public value, kSize bytes at `out`; false when there is none.
    bool public_value(std::uint8_t* out) const;
    // The 32-byte raw secret with the server's public value.
    sys::Result<SecretBytes> agree(ByteView server_public, const Errors& errors) const;

private:
    ossl::Pkey key_;
};

}  // namespace ssh
