// OpenSSH's own private-key container ("openssh-key-v1", described in
// OpenSSH's PROTOCOL.key), unencrypted and with one key only.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>

#include "ssh/nist_curves.hpp"
#include "ssh/openssl_key.hpp"
#include "ssh/private_key.hpp"

namespace ssh {

namespace {

// sizeof counts the literal's own NUL, so it gives 15 for these 14 characters.
constexpr char kMagic[] = "openssh-key-v1";  // followed by its NUL on the wire

// kInvalid is for a broken outer container, kMalformed for a bad private block or a key that
// disagrees with its public blob.
const sys::Error kInvalid("ssh: invalid openssh private key format");
const sys::Error kMalformed("ssh: malformed OpenSSH key");

using PkeyPtr = ossl::Pkey;
using ossl::Bn;
using ossl::to_bn;

// n, e, d, iqmp, p, q; OpenSSL also wants d mod (p-1) and d mod (q-1).
PkeyPtr read_rsa(Reader& r) {
    // Each declarator finishes before the next one starts, so the reads follow the wire order; as
    // arguments of one call they could run in any order.
    Bn n = to_bn(r.mpint()), e = to_bn(r.mpint()), d = to_bn(r.mpint());
    Bn iqmp = to_bn(r.mpint()), p = to_bn(r.mpint()), q = to_bn(r.mpint());
    if (!r.ok() || !n || !e || !d || !iqmp || !p || !q || BN_is_zero(p.get()) || BN_is_zero(q.get())) return nullptr;

    ossl::BnCtx bn_ctx(BN_CTX_secure_new());
    // BN_sub_word changes its operand, so it works on copies; p and q themselves still go into the
    // key. With p = 11 and d = 23, dmp1 is 23 mod 10 = 3.
    Bn p1(BN_dup(p.get())), q1(BN_dup(q.get())), dmp1(BN_secure_new()), dmq1(BN_secure_new());
    // A prime of 1 would leave 0 as the modulus, so it is refused before the division.
    if (!bn_ctx || !p1 || !q1 || !dmp1 || !dmq1 || !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
        BN_is_zero(p1.get()) || BN_is_zero(q1.get()) || !BN_mod(dmp1.get(), d.get(), p1.get(), bn_ctx.get()) ||
        !BN_mod(dmq1.get(), d.get(), q1.get(), bn_ctx.get()))
        return nullptr;

    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to these numbers until from_params converts it, so they must all
    // outlive that call.
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
        return nullptr;
    return ossl::from_params("RSA", bld.get(), EVP_PKEY_KEYPAIR);
}

// The 32-byte public key, then the 32-byte seed followed by that public key again.
PkeyPtr read_ed25519(Reader& r) {
    const ByteView pub = r.string();
    const ByteView priv = r.string();
    if (!r.ok() || pub.size() != 32 || priv.size() != 64) return nullptr;
    // OpenSSL's raw private key is the seed alone, the first 32 of the 64 bytes; it derives the
    // public key from that.
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, priv.data(), 32));
    std::uint8_t derived[32];
    std::size_t len = sizeof derived;
    // The public key is present three times: on its own, behind the seed and as derived from the
    // seed. All three must agree.
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), derived, &len) != 1 || len != 32 ||
        CRYPTO_memcmp(derived, pub.data(), 32) != 0 || CRYPTO_memcmp(priv.data() + 32, pub.data(), 32) != 0)
        return nullptr;
    return pkey;
}

// The curve identifier, the public point and the private scalar.
PkeyPtr read_ecdsa(Reader& r, const NistCurve& curve) {
    const std::string_view identifier = r.text();
    const ByteView point = r.string();
    Bn d = to_bn(r.mpint());
    if (!r.ok() || !d) return nullptr;
    // The curve named inside must be the one the key type names.
    if (identifier != curve.identifier) return nullptr;

    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    // Length 0 makes OpenSSL measure the string, so group must end in a NUL; the curve table's
    // literals do.
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group.data(), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
        return nullptr;
    PkeyPtr pkey = ossl::from_params("EC", bld.get(), EVP_PKEY_KEYPAIR);
    if (!pkey) return nullptr;
    // The stored point must belong to the stored scalar.
    ossl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return nullptr;
    return pkey;
}

}  // namespace

// Works from the outside in: the plain container, then the private block with the key fields, then
// a comparison of the finished key with the container's public blob. Any failure returns an error
// and no key.
sys::Result<std::shared_ptr<const PrivateKey>> parse_openssh_private_key(ByteView container) {
    constexpr std::size_t magic_len = sizeof kMagic;  // with the NUL
    if (container.size() < magic_len || std::memcmp(container.data(), kMagic, magic_len) != 0) return kInvalid;
    Reader outer(container.subspan(magic_len));
    const std::string_view cipher = outer.text();
    const std::string_view kdf = outer.text();
    outer.string();  // kdf options
    const std::uint32_t count = outer.u32();
    if (!outer.ok()) return kInvalid;
    // Tested before the private block is touched, since an encrypted one would only look
    // malformed.
    if (cipher != "none" || kdf != "none") return sys::Error("ssh: this private key is passphrase protected");
    if (count != 1) return sys::Error("ssh: multi-key files are not supported");
    const ByteView public_blob = outer.string();
    const ByteView private_block = outer.string();
    if (!outer.done()) return kInvalid;

    Reader r(private_block);
    const std::uint32_t check1 = r.u32();
    const std::uint32_t check2 = r.u32();
    const std::string_view kind = r.text();
    // The same number is stored twice, so that a wrongly decrypted block shows; here a difference
    // means a damaged one.
    if (!r.ok() || check1 != check2) return kMalformed;

    PkeyPtr pkey;
    // Each branch must consume exactly its type's fields, because the comment and the padding are
    // read from where it stops.
    if (kind == "ssh-rsa") pkey = read_rsa(r);
    else if (kind == "ssh-ed25519") pkey = read_ed25519(r);
    else if (const NistCurve* curve = find_nist_curve(&NistCurve::key_type, kind)) pkey = read_ecdsa(r, *curve);
    else return sys::Error("ssh: unhandled key type");
    r.text();  // comment
    if (!pkey || !r.ok()) return kMalformed;

    // What is left is padding to the cipher's block size: 1, 2, 3, ...
    const ByteView padding = r.rest();
    // Three bytes left over must be 1, 2, 3; none at all passes too.
    for (std::size_t i = 0; i < padding.size(); ++i)
        if (padding[i] != static_cast<std::uint8_t>(i + 1)) return sys::Error("ssh: padding not as expected");

    // release() gives up ownership, so pkey is null from here on and must not be used again.
    auto key = make_private_key(pkey.release(), false);
    if (!key) return key;
    // The public blob lies outside the private block, so only this comparison ties the two
    // together.
    if (key.value()->public_blob() != Bytes(public_blob.begin(), public_blob.end())) return kMalformed;
    return key;
}

}  // namespace ssh
