// curve25519-sha256 (RFC 8731).
#include "ssh/kex_classical.hpp"
#include "ssh/kex_shared_secret.hpp"

namespace ssh {

namespace {

class Curve25519Kex final : public KexMethod {
public:
    // The member x25519_ makes its key pair before this body runs. If that failed, q_c_ stays
    // empty, and shared_secret reports it later, since the constructor has no way to return an
    // error.
    Curve25519Kex() {
        Bytes pub(X25519::kSize);
        if (x25519_.public_value(pub.data())) q_c_ = std::move(pub);
    }

    const Bytes& client_value() const override { return q_c_; }

    sys::Result<SecretBytes> shared_secret(ByteView q_s) override {
        if (q_c_.empty()) return sys::Error("ssh: curve25519: cannot generate a key pair");
        if (q_s.size() != X25519::kSize)
            return sys::Error("ssh: curve25519: server public value of " + std::to_string(q_s.size()) +
                              " bytes, want 32");
        // The messages follow the field order of X25519::Errors: not a key, agreement failed,
        // all-zero secret. agree returns the raw 32 bytes, which still need the mpint encoding
        // before they can serve as K.
        auto secret = x25519_.agree(q_s, {"ssh: curve25519: invalid server public value",
                                          "ssh: curve25519: key agreement failed",
                                          "ssh: curve25519: server public value gives an all-zero secret"});
        if (!secret) return secret;
        // The 32 bytes are read as a big-endian unsigned number (RFC 8731 section 3.1).
        return mpint_k(*secret);
    }

    HashAlg hash() const override { return HashAlg::Sha256; }

private:
    X25519 x25519_;
    Bytes q_c_;
};

}  // namespace

std::unique_ptr<KexMethod> make_curve25519_kex() { return std::make_unique<Curve25519Kex>(); }

}  // namespace ssh
