// diffie-hellman-group14-sha256 (RFC 8268) and -sha1 (RFC 4253 section 8.2).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "ssh/kex_classical.hpp"
#include "ssh/kex_shared_secret.hpp"
#include "ssh/openssl_key.hpp"

namespace ssh {

namespace {

constexpr const char* kGroup = "modp_2048";  // RFC 3526 group 14

class DhGroup14Kex final : public KexMethod {
public:
    // Each failure returns early and leaves e_ empty, which is the state shared_secret tests for
    // before it touches key_ or p_.
    explicit DhGroup14Kex(HashAlg hash) : hash_(hash) {
        ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroup), 0),
            OSSL_PARAM_construct_end()};
        EVP_PKEY* key = nullptr;
        // The group can only be set between keygen_init and generate: the context must already be
        // in key generation mode, and the key is drawn from the group set by then.
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
            EVP_PKEY_generate(ctx.get(), &key) != 1)
            return;
        key_.reset(key);
        // With a null pointer passed in, OpenSSL allocates the number and the caller must free it,
        // so p and e each get an owner straight after the call that fills them.
        BIGNUM* p = nullptr;
        BIGNUM* e = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_P, &p) != 1) return;
        p_.reset(p);
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &e) != 1) return;
        ossl::Bn e_owned(e);
        // e goes on the wire as an mpint: its content is the mpint's bytes.
        Bytes field;
        Writer(field).mpint(ossl::bn_bytes(e));
        // Skips the 4-byte length but keeps a leading sign byte: a 256-byte e that starts with
        // 0xC0 is stored as 257 bytes, 0x00 first.
        e_.assign(field.begin() + 4, field.end());
    }

    const Bytes& client_value() const override { return e_; }

    sys::Result<SecretBytes> shared_secret(ByteView f_content) override {
        if (e_.empty()) return sys::Error("ssh: diffie-hellman: cannot generate a key pair");
        // An mpint is two's complement, so a set top bit in its first byte means a negative
        // number. Empty content is how an mpint writes zero, and has no first byte to test.
        if (!f_content.empty() && (f_content[0] & 0x80))
            return sys::Error("ssh: diffie-hellman: server public value is negative");
        ossl::Bn f = ossl::to_bn(f_content);
        // BN_sub_word changes its argument in place, so it works on a copy and p_ keeps the prime.
        ossl::Bn p_minus_1(BN_dup(p_.get()));
        if (!f || !p_minus_1 || BN_sub_word(p_minus_1.get(), 1) != 1)
            return sys::Error("ssh: diffie-hellman: out of memory");
        // 1 < f < p-1 (RFC 4253 section 8): 0, 1 and p-1 force a guessable secret.
        if (BN_cmp(f.get(), BN_value_one()) <= 0 || BN_cmp(f.get(), p_minus_1.get()) >= 0)
            return sys::Error("ssh: diffie-hellman: server public value out of range");
        ossl::Pkey peer = peer_key(f.get());
        if (!peer) return sys::Error("ssh: diffie-hellman: invalid server public value");
        auto secret = raw_shared_secret(key_.get(), peer.get(), "ssh: diffie-hellman: key agreement failed");
        if (!secret) return secret.error();
        return mpint_k(*secret);
    }

    HashAlg hash() const override { return hash_; }

private:
    // Builds a public-only DH key from f in the same named group as our own key, as the derivation
    // needs; null when any step fails.
    static ossl::Pkey peer_key(const BIGNUM* f) {
        ossl::ParamBld bld(OSSL_PARAM_BLD_new());
        if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f) != 1)
            return nullptr;
        return ossl::from_params("DH", bld.get(), EVP_PKEY_PUBLIC_KEY);
    }

    HashAlg hash_;
    ossl::Pkey key_;
    // Filled before e_, so a non-empty e_ implies that key_ and p_ are set.
    ossl::Bn p_;
    Bytes e_;
};

}  // namespace

std::unique_ptr<KexMethod> make_dh_group14_kex(HashAlg hash) { return std::make_unique<DhGroup14Kex>(hash); }

}  // namespace ssh
