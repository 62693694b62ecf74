// ecdh-sha2-nistp256/384/521 (RFC 5656 section 4).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "ssh/kex_classical.hpp"
#include "ssh/kex_derive.hpp"
#include "ssh/openssl_ptr.hpp"

namespace ssh {

namespace {

struct CurveInfo {
    const char* group;    // OpenSSL's group name
    std::size_t field;    // bytes of one coordinate
    HashAlg hash;
};

CurveInfo curve_info(NistCurve c) {
    switch (c) {
        case NistCurve::P256: return {"P-256", 32, HashAlg::Sha256};
        case NistCurve::P384: return {"P-384", 48, HashAlg::Sha384};
        case NistCurve::P521: return {"P-521", 66, HashAlg::Sha512};
    }
    return {"P-256", 32, HashAlg::Sha256};
}

class EcdhKex final : public KexMethod {
public:
    explicit EcdhKex(NistCurve curve) : info_(curve_info(curve)) {
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", info_.group));
        if (!key_) return;
        Bytes pub(1 + 2 * info_.field);
        std::size_t len = 0;
        if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &len) ==
                1 &&
            len == pub.size() && pub[0] == 0x04)
            q_c_ = std::move(pub);
    }

    const Bytes& client_value() const override { return q_c_; }

    sys::Result<SecretBytes> shared_secret(ByteView q_s) override {
        if (q_c_.empty()) return sys::Error("ssh: ecdh: cannot generate a key pair");
        // Only the uncompressed form is used in SSH.
        if (q_s.size() != 1 + 2 * info_.field || q_s[0] != 0x04)
            return sys::Error("ssh: ecdh: server public value is not an uncompressed " + std::string(info_.group) +
                              " point");
        ossl::Pkey peer = peer_key(q_s);
        if (!peer) return sys::Error("ssh: ecdh: server public value is not a point on " + std::string(info_.group));
        auto secret = derive_shared(key_.get(), peer.get(), "ssh: ecdh: key agreement failed");
        if (!secret) return secret.error();
        // The secret is the x-coordinate of the shared point.
        return mpint_k(*secret);
    }

    HashAlg hash() const override { return info_.hash; }

private:
    // fromdata checks that the point lies on the curve.
    ossl::Pkey peer_key(ByteView q_s) const {
        ossl::ParamBld bld(OSSL_PARAM_BLD_new());
        if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, info_.group, 0) != 1 ||
            OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q_s.data(), q_s.size()) != 1)
            return nullptr;
        ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
        ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* pkey = nullptr;
        if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
            EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
            return nullptr;
        return ossl::Pkey(pkey);
    }

    CurveInfo info_;
    ossl::Pkey key_;
    Bytes q_c_;
};

}  // namespace

std::unique_ptr<KexMethod> make_ecdh_kex(NistCurve curve) { return std::make_unique<EcdhKex>(curve); }

}  // namespace ssh
