// ecdh-sha2-nistp256/384/521 (RFC 5656 section 4).
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "ssh/kex_classical.hpp"
#include "ssh/kex_shared_secret.hpp"
#include "ssh/openssl_key.hpp"

namespace ssh {

namespace {

class EcdhKex final : public KexMethod {
public:
    explicit EcdhKex(const NistCurve& curve)
        : curve_(curve), key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.group.data())) {
        if (!key_) return;
        Bytes pub(point_size());
        std::size_t len = 0;
        if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &len) ==
                1 &&
            len == pub.size() && pub[0] == 0x04)
            q_c_ = std::move(pub);
    }

    const Bytes& client_value() const override { return q_c_; }

    sys::Result<SecretBytes> shared_secret(ByteView q_s) override {
        if (q_c_.empty()) return sys::Error("ssh: ecdh: cannot generate a key pair");
        const std::string group(curve_.group);
        // Only the uncompressed form is used in SSH.
        if (q_s.size() != point_size() || q_s[0] != 0x04)
            return sys::Error("ssh: ecdh: server public value is not an uncompressed " + group + " point");
        // Building the key checks that the point lies on the curve.
        ossl::Pkey peer = ossl::ec_public_key(curve_.group.data(), q_s);
        if (!peer) return sys::Error("ssh: ecdh: server public value is not a point on " + group);
        auto secret = raw_shared_secret(key_.get(), peer.get(), "ssh: ecdh: key agreement failed");
        if (!secret) return secret.error();
        // The secret is the x-coordinate of the shared point.
        return mpint_k(*secret);
    }

    HashAlg hash() const override { return curve_.hash; }

private:
    // 0x04 || X || Y.
    std::size_t point_size() const { return 1 + 2 * curve_.field_bytes; }

    const NistCurve& curve_;
    ossl::Pkey key_;
    Bytes q_c_;
};

}  // namespace

std::unique_ptr<KexMethod> make_ecdh_kex(const NistCurve& curve) { return std::make_unique<EcdhKex>(curve); }

}  // namespace ssh
