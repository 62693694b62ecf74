// curve25519-sha256 (RFC 8731).
#include <openssl/evp.h>

#include <algorithm>

#include "ssh/kex_classical.hpp"
#include "ssh/kex_derive.hpp"
#include "ssh/openssl_ptr.hpp"

namespace ssh {

namespace {

constexpr std::size_t kX25519Size = 32;

class Curve25519Kex final : public KexMethod {
public:
    Curve25519Kex() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")) {
        std::size_t len = kX25519Size;
        Bytes pub(kX25519Size);
        if (key_ && EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) == 1 && len == kX25519Size)
            q_c_ = std::move(pub);
    }

    const Bytes& client_value() const override { return q_c_; }

    sys::Result<SecretBytes> shared_secret(ByteView q_s) override {
        if (q_c_.empty()) return sys::Error("ssh: curve25519: cannot generate a key pair");
        if (q_s.size() != kX25519Size)
            return sys::Error("ssh: curve25519: server public value of " + std::to_string(q_s.size()) +
                              " bytes, want 32");
        ossl::Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, q_s.data(), q_s.size()));
        if (!peer) return sys::Error("ssh: curve25519: invalid server public value");
        auto secret = derive_shared(key_.get(), peer.get(), "ssh: curve25519: key agreement failed");
        if (!secret) return secret.error();
        // A low-order server point gives an all-zero secret (RFC 7748 section 6.1).
        const ByteView raw = secret->view();
        const bool zero = std::all_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b == 0; });
        if (zero || raw.size() != kX25519Size)
            return sys::Error("ssh: curve25519: server public value gives an all-zero secret");
        // The 32 bytes are read as a big-endian unsigned number (RFC 8731 section 3.1).
        return mpint_k(*secret);
    }

    HashAlg hash() const override { return HashAlg::Sha256; }

private:
    ossl::Pkey key_;
    Bytes q_c_;
};

}  // namespace

std::unique_ptr<KexMethod> make_curve25519_kex() { return std::make_unique<Curve25519Kex>(); }

}  // namespace ssh
