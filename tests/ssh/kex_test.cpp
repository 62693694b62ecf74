// Key-exchange methods against a server side done directly with OpenSSL, and
// the exchange hash and key derivation against OpenSSL's own SSH KDF.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <functional>
#include <string>

#include "ssh/digest.hpp"
#include "ssh/kex_hash.hpp"
#include "ssh/kex_method.hpp"
#include "ssh/openssl_ptr.hpp"

namespace {

using ssh::Bytes;
using ssh::ByteView;
using ssh::HashAlg;
namespace ossl = ssh::ossl;

// K as the server side computes it: BN_bn2mpi writes SSH's mpint encoding
// for a non-negative number.
Bytes mpint_of(ByteView magnitude) {
    // Going through a BIGNUM drops leading zero bytes, and BN_bn2mpi puts one back when the top
    // bit is set. For example 00 80 becomes 00 00 00 02 00 80: length 2, then the sign-guarding
    // zero and the value.
    ossl::Bn bn(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
    // With a null buffer BN_bn2mpi writes nothing and returns the size needed, length prefix
    // included.
    Bytes out(static_cast<std::size_t>(BN_bn2mpi(bn.get(), nullptr)));
    BN_bn2mpi(bn.get(), out.data());
    return out;
}

// Computes the raw shared secret of two keys of the same type. The first EVP_PKEY_derive call,
// with no buffer, reports the room needed; the second writes the secret and sets len to its real
// length, to which the buffer is then cut.
Bytes derive(EVP_PKEY* ours, EVP_PKEY* peer) {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
    std::size_t len = 0;
    EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), peer), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &len), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &len), 1);
    out.resize(len);
    return out;
}

// Builds a public key from the parameters gathered in bld, which the caller goes on owning. If
// OpenSSL refuses them, the test is marked failed and the returned pointer holds null.
ossl::Pkey from_params(const char* type, OSSL_PARAM_BLD* bld) {
    ossl::Params params(OSSL_PARAM_BLD_to_param(bld));
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* pkey = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
    return ossl::Pkey(pkey);
}

struct ServerReply {
    Bytes value;  // content of the server's field
    Bytes k;      // the shared secret as the server encodes it
};

// Makes a new server key on each call. The 32 secret bytes are taken as a big-endian number for
// the mpint, so leading zeros are stripped and a high top bit gains a zero byte.
ServerReply x25519_server(ByteView q_c) {
    ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    Bytes q_s(32);
    std::size_t len = q_s.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), q_s.data(), &len), 1);
    ossl::Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, q_c.data(), q_c.size()));
    return {q_s, mpint_of(derive(key.get(), peer.get()))};
}

// Returns a function bound to one curve; no key is made until it is called. The lambda keeps just
// the pointer, so group must outlive it, as the string literals passed in kMethods do.
std::function<ServerReply(ByteView)> ecdh_server(const char* group) {
    return [group](ByteView q_c) {
        ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
        // Roomy enough for the longest point used here, 133 bytes for P-521; the buffer is cut to
        // the real length after the call.
        Bytes q_s(200);
        std::size_t len = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, q_s.data(), q_s.size(), &len),
                  1);
        q_s.resize(len);
        ossl::ParamBld bld(OSSL_PARAM_BLD_new());
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q_c.data(), q_c.size());
        ossl::Pkey peer = from_params("EC", bld.get());
        return ServerReply{q_s, mpint_of(derive(key.get(), peer.get()))};
    };
}

// Makes a key in the named 2048-bit MODP group. p_plus() also uses it to get hold of the group's
// prime.
ossl::Pkey dh_keygen() {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("modp_2048"), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_params(ctx.get(), params), 1);
    EXPECT_EQ(EVP_PKEY_generate(ctx.get(), &key), 1);
    return ossl::Pkey(key);
}

// The content bytes of an mpint (its encoding without the length).
Bytes mpint_content(const BIGNUM* bn) {
    Bytes mpi(static_cast<std::size_t>(BN_bn2mpi(bn, nullptr)));
    BN_bn2mpi(bn, mpi.data());
    // Skips the four length bytes. Zero therefore gives an empty result, and a number with its top
    // bit set keeps its leading zero byte.
    return Bytes(mpi.begin() + 4, mpi.end());
}

// The two fields are encoded differently: f goes back as bare mpint content, the form
// shared_secret() is given, while k carries its length prefix as it does when hashed.
ServerReply dh_server(ByteView e) {
    ossl::Pkey key = dh_keygen();
    BIGNUM* f = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &f), 1);
    // EVP_PKEY_get_bn_param allocated f, so it has to be freed here. The raw pointer stays valid
    // for the return statement because f_owned lives to the end of the function.
    ossl::Bn f_owned(f);
    // A leading zero byte in e does not alter the number read, so the client's mpint content can
    // be passed in as it is.
    ossl::Bn e_bn(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "modp_2048", 0);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, e_bn.get());
    ossl::Pkey peer = from_params("DH", bld.get());
    return {mpint_content(f), mpint_of(derive(key.get(), peer.get()))};
}

// The size bounds are equal where the client value has a fixed length; they differ for
// Diffie-Hellman, where the length of e varies with its value.
struct Method {
    const char* name;
    HashAlg hash;
    std::size_t client_size_min, client_size_max;
    std::function<ServerReply(ByteView)> server;
};

// An uncompressed point is one format byte and two coordinates: 1 + 2*32 = 65, 1 + 2*48 = 97 and 1
// + 2*66 = 133. For group 14 the upper bound is 256 bytes plus a sign-guarding zero; an e shorter
// than 200 bytes would need over 50 leading zero bytes, which chance will not produce.
const Method kMethods[] = {
    {"curve25519-sha256", HashAlg::Sha256, 32, 32, x25519_server},
    {"curve25519-sha256@libssh.org", HashAlg::Sha256, 32, 32, x25519_server},
    {"ecdh-sha2-nistp256", HashAlg::Sha256, 65, 65, ecdh_server("P-256")},
    {"ecdh-sha2-nistp384", HashAlg::Sha384, 97, 97, ecdh_server("P-384")},
    {"ecdh-sha2-nistp521", HashAlg::Sha512, 133, 133, ecdh_server("P-521")},
    // e is below p; as an mpint it may need a leading zero byte.
    {"diffie-hellman-group14-sha256", HashAlg::Sha256, 200, 257, dh_server},
    {"diffie-hellman-group14-sha1", HashAlg::Sha1, 200, 257, dh_server},
};

TEST(KexMethod, AgreesWithTheServerSide) {
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        // Several rounds, so that secrets with leading zero bytes or a high
        // top bit (the mpint edge cases) turn up for the short ones.
        for (int round = 0; round < 8; ++round) {
            // A new instance per round means a new client key, and the server function makes its
            // own new key too, so each round has a different secret.
            auto kex = ssh::make_kex_method(m.name);
            ASSERT_NE(kex, nullptr);
            EXPECT_EQ(kex->hash(), m.hash);
            const Bytes& client = kex->client_value();
            ASSERT_GE(client.size(), m.client_size_min);
            ASSERT_LE(client.size(), m.client_size_max);
            const ServerReply reply = m.server(client);
            auto k = kex->shared_secret(reply.value);
            ASSERT_TRUE(k.ok()) << k.error().message();
            EXPECT_EQ(**k, reply.k);
        }
    }
}

TEST(KexMethod, EachInstanceHasAFreshKey) {
    for (const Method& m : kMethods) {
        auto a = ssh::make_kex_method(m.name);
        auto b = ssh::make_kex_method(m.name);
        // A value cached or shared between instances would make the two equal. This covers each
        // entry of kMethods; the hybrid method has its own check elsewhere.
        EXPECT_NE(a->client_value(), b->client_value()) << m.name;
    }
}

TEST(KexMethod, MakesTheHybridMethod) {
    auto kex = ssh::make_kex_method("mlkem768x25519-sha256");
    ASSERT_NE(kex, nullptr);
    EXPECT_EQ(kex->hash(), HashAlg::Sha256);
    // An ML-KEM-768 encapsulation key followed by an X25519 public key.
    EXPECT_EQ(kex->client_value().size(), 1184u + 32u);
}

TEST(KexMethod, UnknownNamesGiveNothing) {
    // ext-info-c and the kex-strict name are signals that travel in the key-exchange name list,
    // not methods that can be run. The last entry has a trailing space, so it passes only if names
    // are matched exactly, without trimming.
    for (const char* name : {"", "diffie-hellman-group1-sha1", "diffie-hellman-group-exchange-sha256",
                             "ext-info-c", "kex-strict-c-v00@openssh.com", "curve25519-sha256 "})
        EXPECT_EQ(ssh::make_kex_method(name), nullptr) << name;
}

// Two digits make one byte, and an odd digit at the end is ignored.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

// The group 14 prime plus `delta`, as mpint content.
Bytes p_plus(long delta) {
    // The key pair itself is not needed; it is generated so that the prime can be read from
    // OpenSSL instead of being spelled out here.
    ossl::Pkey key = dh_keygen();
    BIGNUM* p = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_P, &p), 1);
    ossl::Bn owned(p);
    // The BIGNUM word functions take unsigned amounts, so a negative delta is negated and
    // subtracted: p_plus(-1) gives p - 1.
    if (delta >= 0) BN_add_word(p, static_cast<BN_ULONG>(delta));
    else BN_sub_word(p, static_cast<BN_ULONG>(-delta));
    return mpint_content(p);
}

// A valid uncompressed point with its last byte changed, which leaves the curve.
Bytes off_curve(const char* group) {
    ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
    Bytes q(200);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size(), &len);
    q.resize(len);
    // The last byte is the low end of y. For a given x just y and its negative lie on the curve,
    // and flipping the lowest bit gives neither, short of a negligible chance. The length and the
    // format byte stay right, so the curve equation itself must be checked.
    q.back() ^= 1;
    return q;
}

TEST(KexMethod, RefusesBadServerValues) {
    // The compressed form has a proper 0x02 prefix and length but is not accepted. The zero point
    // below has the right 65 bytes and the 0x04 prefix, yet (0, 0) does not satisfy the P-256
    // equation.
    Bytes p256_compressed(33, 0x11);
    p256_compressed[0] = 0x02;
    Bytes p256_zero(65, 0);
    p256_zero[0] = 0x04;
    Bytes x25519_one(32, 0);
    x25519_one[0] = 1;  // u = 1, a point of small order
    // Wrong lengths come first for each kind of method, then values that are well formed but
    // unusable. For Diffie-Hellman the accepted range is 2 to p - 2, so 0, 1, p - 1, p and p + 1
    // sit just outside its two ends. Bytes{0, 0, 1} is 1 again behind needless zeros, and ff01 has
    // its top bit set, which makes an mpint negative.
    const struct {
        const char* method;
        Bytes value;
    } cases[] = {
        {"curve25519-sha256", Bytes(31, 7)},
        {"curve25519-sha256", Bytes(33, 7)},
        {"curve25519-sha256", Bytes{}},
        {"curve25519-sha256", Bytes(32, 0)},
        {"curve25519-sha256@libssh.org", x25519_one},
        {"ecdh-sha2-nistp256", Bytes(64, 4)},
        {"ecdh-sha2-nistp256", p256_compressed},
        {"ecdh-sha2-nistp256", p256_zero},
        {"ecdh-sha2-nistp256", off_curve("P-256")},
        {"ecdh-sha2-nistp384", off_curve("P-384")},
        {"ecdh-sha2-nistp521", off_curve("P-521")},
        {"ecdh-sha2-nistp384", off_curve("P-256")},  // right form, wrong curve size
        {"diffie-hellman-group14-sha256", Bytes{}},   // f = 0
        {"diffie-hellman-group14-sha256", Bytes{1}},  // f = 1
        {"diffie-hellman-group14-sha256", Bytes{0, 0, 1}},
        {"diffie-hellman-group14-sha256", p_plus(-1)},
        {"diffie-hellman-group14-sha1", p_plus(0)},
        {"diffie-hellman-group14-sha1", p_plus(1)},
        {"diffie-hellman-group14-sha1", hex("ff01")},  // negative
    };
    for (const auto& c : cases) {
        auto kex = ssh::make_kex_method(c.method);
        ASSERT_NE(kex, nullptr);
        auto k = kex->shared_secret(c.value);
        EXPECT_FALSE(k.ok()) << c.method << " accepted a " << c.value.size() << "-byte value";
        if (!k.ok()) {
            // rfind with position 0 can match at the very start only, so this is a prefix test
            // that does not search the rest of the message.
            EXPECT_EQ(k.error().message().rfind("ssh: ", 0), 0u) << k.error().message();
        }
    }
}

TEST(KexMethod, DhAcceptsTheSmallestValidValue) {
    // f = 2, the generator itself, is just inside the range.
    auto kex = ssh::make_kex_method("diffie-hellman-group14-sha256");
    // With f = 2 the secret is 2^x mod p, which is the client's own e, so it is an ordinary large
    // number and not a degenerate one.
    auto k = kex->shared_secret(Bytes{2});
    EXPECT_TRUE(k.ok()) << k.error().message();
}

// OpenSSL's SSHKDF, written apart from ours, as the reference.
Bytes openssl_sshkdf(const char* md, ByteView k, ByteView h, char letter, ByteView sid, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SSHKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so the fetched handle can be released
    // straight away.
    EVP_KDF_free(kdf);
    char type[2] = {letter, 0};  // a one-character string, whatever the header's comment says
    // The casts are there because OSSL_PARAM has no const pointers; the derivation just reads
    // these inputs. The array refers to the caller's buffers without copying, so they must stay
    // alive until EVP_KDF_derive returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(k.data()), k.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_XCGHASH, const_cast<std::uint8_t*>(h.data()),
                                          h.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_SESSION_ID, const_cast<std::uint8_t*>(sid.data()),
                                          sid.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_SSHKDF_TYPE, type, 1),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    return out;
}

TEST(DeriveKey, MatchesOpenSslSshKdf) {
    // Every hash a key exchange names.
    const struct {
        HashAlg alg;
        const char* md;
    } hashes[] = {
        {HashAlg::Sha1, "SHA1"}, {HashAlg::Sha256, "SHA256"}, {HashAlg::Sha384, "SHA384"}, {HashAlg::Sha512, "SHA512"}};
    // K as the classical exchanges encode it (an mpint, here one that needs
    // a leading zero) and as the hybrid one does (a string).
    const Bytes secret = hex("80112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    // The same 32 bytes come out at different lengths: the string is 4 + 32 = 36 bytes, while the
    // mpint is 4 + 33 = 37 because the first byte, 0x80, needs a zero before it. derive_key() must
    // hash either as given.
    Bytes k_string;
    ssh::Writer(k_string).string(secret);
    const struct {
        const char* name;
        Bytes k;
    } encodings[] = {{"mpint", mpint_of(secret)}, {"string", k_string}};
    for (const auto& h : hashes) {
        // The exchange hash and the session id differ on purpose, as they do after a rekey; with
        // equal values, mixing up the two arguments would go unnoticed.
        const Bytes xh = ssh::digest(h.alg, {ssh::as_bytes("exchange")});
        const Bytes sid = ssh::digest(h.alg, {ssh::as_bytes("first exchange")});
        // Shorter than, equal to, and several times the digest (the extension loop).
        for (std::size_t length : {std::size_t{12}, ssh::digest_size(h.alg), std::size_t{64}, std::size_t{150}}) {
            for (const auto& e : encodings) {
                for (char letter : {'A', 'C', 'F'}) {
                    EXPECT_EQ(*ssh::derive_key(h.alg, e.k, xh, letter, sid, length),
                              openssl_sshkdf(h.md, e.k, xh, letter, sid, length))
                        << h.md << " K as " << e.name << " " << letter << " " << length;
                }
            }
        }
    }
}

// The explicit sizes matter, since the literals contain zero bytes at which a plain std::string
// constructor would stop: 4 length bytes and the 7 of "SSH-2.0" make 11. The empty server value
// still adds its four zero length bytes.
TEST(ExchangeHash, HashesEachFieldLengthPrefixedAndKAsGiven) {
    // Built by hand: four-byte lengths in front of every field but K.
    const std::string expected_input = std::string("\0\0\0\x07SSH-2.0", 11) + std::string("\0\0\0\x05SSH-x", 9) +
                                       std::string("\0\0\0\x02ic", 6) + std::string("\0\0\0\x03isx", 7) +
                                       std::string("\0\0\0\x01k", 5) + std::string("\0\0\0\x02qc", 6) +
                                       std::string("\0\0\0\x00", 4) + std::string("\0\0\0\x01\x7f", 5);
    // K arrives already encoded, here as length 1 and the byte 7f. A second prefix in front of it
    // would change the hash.
    const Bytes k = {0, 0, 0, 1, 0x7f};
    for (HashAlg alg : {HashAlg::Sha1, HashAlg::Sha256, HashAlg::Sha384, HashAlg::Sha512}) {
        const Bytes h = ssh::exchange_hash(alg, "SSH-2.0", "SSH-x", ssh::as_bytes("ic"), ssh::as_bytes("isx"),
                                           ssh::as_bytes("k"), ssh::as_bytes("qc"), {}, k);
        // Sized for the largest digest, then cut to what EVP_Digest reports, for instance 20 bytes
        // for SHA-1.
        Bytes want(EVP_MAX_MD_SIZE);
        unsigned int len = 0;
        EVP_Digest(expected_input.data(), expected_input.size(), want.data(), &len, ssh::digest_md(alg), nullptr);
        want.resize(len);
        EXPECT_EQ(h, want);
    }
}

TEST(Digest, ConcatenatesItsParts) {
    // SHA-256("abc") from FIPS 180-2, in three pieces.
    EXPECT_EQ(ssh::digest(HashAlg::Sha256, {ssh::as_bytes("a"), ssh::as_bytes(""), ssh::as_bytes("bc")}),
              hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(ssh::digest(HashAlg::Sha1, {ssh::as_bytes("abc")}), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

}  // namespace
