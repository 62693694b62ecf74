// Private keys made by ssh-keygen and openssl (tests/ssh/data/keys/make.sh):
// each readable form gives the kind and the public blob that ssh-keygen
// wrote, signs in a way OpenSSL verifies from the public side, and every
// refused form gives its exact message.
#include "ssh/private_key.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "key_fixtures.hpp"
#include "ssh/pem.hpp"

namespace {

using ssh::ByteView;
using ssh::Bytes;

using ssh::test::fixture;

// The key blob of an OpenSSH .pub line ("type base64 comment").
Bytes pub_blob(const std::string& name) {
    std::istringstream line(fixture(name));
    std::string type, b64;
    line >> type >> b64;
    auto blob = ssh::base64_decode(b64);
    EXPECT_TRUE(blob) << name;
    return blob.value_or(Bytes{});
}

sys::Result<std::shared_ptr<const ssh::PrivateKey>> parse_text(std::string_view text) {
    return ssh::parse_private_key(ssh::as_bytes(text));
}

std::string armor(const std::string& type, ByteView body) {
    std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), body.data(),
                                                        static_cast<int>(body.size()))));
    std::string out = "-----BEGIN " + type + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
    return out + "-----END " + type + "-----\n";
}

// --- verification from the public side, independent of the signer -------

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BnList {
    std::vector<BIGNUM*> bns;
    BIGNUM* add(ByteView v) {
        bns.push_back(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
        return bns.back();
    }
    ~BnList() {
        for (BIGNUM* b : bns) BN_free(b);
    }
};

PkeyPtr from_data(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
        pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return PkeyPtr(pkey);
}

PkeyPtr public_key(ByteView blob) {
    ssh::Reader r(blob);
    const std::string type(r.text());
    BnList bn;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (type == "ssh-ed25519") {
        OSSL_PARAM_BLD_free(bld);
        ByteView raw = r.string();
        return PkeyPtr(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size()));
    }
    if (type == "ssh-rsa") {
        BIGNUM* e = bn.add(r.mpint());
        BIGNUM* n = bn.add(r.mpint());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        return from_data("RSA", bld);
    }
    if (type == "ssh-dss") {
        const char* names[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                               OSSL_PKEY_PARAM_PUB_KEY};
        for (const char* name : names) OSSL_PARAM_BLD_push_BN(bld, name, bn.add(r.mpint()));
        return from_data("DSA", bld);
    }
    const std::string curve(r.text());
    const ByteView point = r.string();
    const char* group = curve == "nistp256" ? "P-256" : curve == "nistp384" ? "P-384" : "P-521";
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return from_data("EC", bld);
}

// Checks an SSH signature blob the way a server would.
::testing::AssertionResult verifies(ByteView key_blob, std::string_view algorithm, ByteView data, ByteView sig_blob) {
    PkeyPtr pkey = public_key(key_blob);
    if (!pkey) return ::testing::AssertionFailure() << "cannot load the public key";
    ssh::Reader r(sig_blob);
    const std::string_view name = r.text();
    const ByteView raw = r.string();
    if (!r.done()) return ::testing::AssertionFailure() << "signature blob malformed";
    if (name != algorithm) return ::testing::AssertionFailure() << "signature names " << name;

    const char* digest = nullptr;
    Bytes der(raw.begin(), raw.end());
    if (algorithm == "rsa-sha2-256") digest = "SHA256";
    if (algorithm == "rsa-sha2-512") digest = "SHA512";
    if (algorithm == "ssh-rsa" || algorithm == "ssh-dss") digest = "SHA1";
    if (algorithm.starts_with("ecdsa-sha2-")) {
        digest = algorithm.ends_with("256") ? "SHA256" : algorithm.ends_with("384") ? "SHA384" : "SHA512";
        ssh::Reader rs(raw);
        const ByteView rb = rs.mpint();
        const ByteView sb = rs.mpint();
        if (!rs.done()) return ::testing::AssertionFailure() << "ECDSA r, s malformed";
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(rb.data(), static_cast<int>(rb.size()), nullptr),
                       BN_bin2bn(sb.data(), static_cast<int>(sb.size()), nullptr));
        der.assign(static_cast<std::size_t>(i2d_ECDSA_SIG(sig, nullptr)), 0);
        unsigned char* p = der.data();
        i2d_ECDSA_SIG(sig, &p);
        ECDSA_SIG_free(sig);
    }
    if (algorithm == "ssh-dss") {
        if (raw.size() != 40) return ::testing::AssertionFailure() << "DSA signature of " << raw.size() << " bytes";
        DSA_SIG* sig = DSA_SIG_new();
        DSA_SIG_set0(sig, BN_bin2bn(raw.data(), 20, nullptr), BN_bin2bn(raw.data() + 20, 20, nullptr));
        der.assign(static_cast<std::size_t>(i2d_DSA_SIG(sig, nullptr)), 0);
        unsigned char* p = der.data();
        i2d_DSA_SIG(sig, &p);
        DSA_SIG_free(sig);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, digest, nullptr, nullptr, pkey.get(), nullptr) == 1 &&
                    EVP_DigestVerify(ctx, der.data(), der.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "signature does not verify";
}

// --- readable keys -------------------------------------------------------

struct GoodKey {
    const char* file;
    const char* kind;
};
void PrintTo(const GoodKey& k, std::ostream* os) { *os << k.file; }

const GoodKey kGoodKeys[] = {
    {"openssh_ed25519.key", "ssh-ed25519"},      {"openssh_ecdsa256.key", "ecdsa-sha2-nistp256"},
    {"openssh_ecdsa384.key", "ecdsa-sha2-nistp384"}, {"openssh_ecdsa521.key", "ecdsa-sha2-nistp521"},
    {"openssh_rsa.key", "ssh-rsa"},              {"pem_rsa.key", "ssh-rsa"},
    {"pem_ecdsa256.key", "ecdsa-sha2-nistp256"}, {"pem_ecdsa521.key", "ecdsa-sha2-nistp521"},
    {"pem_dsa.key", "ssh-dss"},                  {"pkcs8_rsa.key", "ssh-rsa"},
    {"pkcs8_ecdsa384.key", "ecdsa-sha2-nistp384"}, {"pkcs8_ed25519.key", "ssh-ed25519"},
};

class GoodKeyTest : public ::testing::TestWithParam<GoodKey> {};

TEST_P(GoodKeyTest, KindAndPublicBlobMatchSshKeygen) {
    const GoodKey& k = GetParam();
    auto key = parse_text(fixture(k.file));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key.value()->kind(), k.kind);
    EXPECT_EQ(key.value()->public_blob(), pub_blob(std::string(k.file) + ".pub"));
}

TEST_P(GoodKeyTest, SignaturesVerifyFromThePublicSide) {
    const GoodKey& k = GetParam();
    auto key = parse_text(fixture(k.file));
    ASSERT_TRUE(key) << key.error().message();
    const std::string kind = k.kind;
    const std::vector<std::string> algorithms =
        kind == "ssh-rsa" ? std::vector<std::string>{"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}
                          : std::vector<std::string>{kind};
    const std::string message = "session id and userauth request";
    const Bytes blob = pub_blob(std::string(k.file) + ".pub");
    for (const std::string& alg : algorithms) {
        SCOPED_TRACE(alg);
        auto sig = key.value()->sign(alg, ssh::as_bytes(message));
        ASSERT_TRUE(sig) << sig.error().message();
        EXPECT_TRUE(verifies(blob, alg, ssh::as_bytes(message), *sig));
        EXPECT_FALSE(verifies(blob, alg, ssh::as_bytes(message + "!"), *sig));
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoodKeyTest, ::testing::ValuesIn(kGoodKeys), [](const auto& info) {
    std::string name = info.param.file;
    return name.substr(0, name.find('.'));
});

TEST(PrivateKey, RefusesAlgorithmsOfAnotherKind) {
    auto ed = parse_text(fixture("openssh_ed25519.key"));
    auto rsa = parse_text(fixture("openssh_rsa.key"));
    auto ec = parse_text(fixture("openssh_ecdsa256.key"));
    ASSERT_TRUE(ed && rsa && ec);
    const Bytes data{1, 2, 3};
    EXPECT_FALSE(ed.value()->sign("ssh-rsa", data));
    EXPECT_FALSE(rsa.value()->sign("rsa-sha2-384", data));
    EXPECT_FALSE(rsa.value()->sign("ssh-ed25519", data));
    EXPECT_FALSE(ec.value()->sign("ecdsa-sha2-nistp384", data));
}

// --- refused files -------------------------------------------------------

struct BadKey {
    const char* file;
    const char* error;
};
void PrintTo(const BadKey& k, std::ostream* os) { *os << k.file; }

const BadKey kBadKeys[] = {
    {"enc_openssh.key", "ssh: this private key is passphrase protected"},
    {"enc_pem_rsa.key", "ssh: this private key is passphrase protected"},
    {"enc_pem_ecdsa.key", "ssh: this private key is passphrase protected"},
    // PKCS #8 encryption shows in the block type, not in a header.
    {"enc_pkcs8.key", "ssh: unsupported key type \"ENCRYPTED PRIVATE KEY\""},
    {"certificate.pem", "ssh: unsupported key type \"CERTIFICATE\""},
    {"pkcs8_x25519.key", "ssh: unsupported key type X25519"},
    {"sec1_secp256k1.key", "ssh: only P-256, P-384 and P-521 EC keys are supported"},
    {"pkcs8_secp256k1.key", "ssh: only P-256, P-384 and P-521 EC keys are supported"},
    {"pem_dsa2048.key", "ssh: unsupported DSA key size 2048"},
    {"pem_dsa_q224.key", "ssh: unsupported DSA sub-prime size 224"},
    {"openssh_dsa.key", "ssh: unhandled key type"},
    {"openssh_ed25519.key.pub", "ssh: no key found"},
};

class BadKeyTest : public ::testing::TestWithParam<BadKey> {};

TEST_P(BadKeyTest, GivesItsMessage) {
    auto key = parse_text(fixture(GetParam().file));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BadKeyTest, ::testing::ValuesIn(kBadKeys), [](const auto& info) {
    std::string name = info.param.file;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// --- PEM framing ---------------------------------------------------------

TEST(PrivateKeyPem, FindsTheFirstCompleteBlock) {
    const std::string key = fixture("openssh_ed25519.key");
    const Bytes want = pub_blob("openssh_ed25519.key.pub");
    std::string crlf;
    for (char c : key) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string texts[] = {
        "key for the proxy, made on Monday\n" + key,
        "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n" + key,  // no END: skipped
        "-----BEGIN RSA PRIVATE KEY-----\n!!!!\n-----END RSA PRIVATE KEY-----\n" + key,  // not base64
        crlf,
        key + fixture("pem_rsa.key"),  // only the first block counts
    };
    for (const std::string& text : texts) {
        auto parsed = parse_text(text);
        ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << text.substr(0, 80);
        EXPECT_EQ(parsed.value()->public_blob(), want);
    }
}

TEST(PrivateKeyPem, ChecksInOrderFoundThenEncryptedThenType) {
    const BadKey cases[] = {
        {"", "ssh: no key found"},
        {"ssh-ed25519 AAAA user@host\n", "ssh: no key found"},
        {"-----BEGIN FOO-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END FOO-----\n",
         "ssh: this private key is passphrase protected"},
        {"-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n", "ssh: unsupported key type \"FOO\""},
        {"-----BEGIN A \"B\"-----\nAAAA\n-----END A \"B\"-----\n", "ssh: unsupported key type \"A \\\"B\\\"\""},
    };
    for (const BadKey& c : cases) {
        auto key = parse_text(c.file);
        ASSERT_FALSE(key) << c.file;
        EXPECT_EQ(key.error().message(), c.error);
    }
}

TEST(PrivateKeyPem, MalformedDerGivesTheDecoderError) {
    const Bytes junk{0x30, 0x03, 0x02, 0x01, 0x00};
    for (const char* type : {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY"}) {
        auto key = parse_text(armor(type, junk));
        ASSERT_FALSE(key) << type;
        EXPECT_TRUE(key.error().message().starts_with(std::string("ssh: cannot decode ") + type + ": "))
            << key.error().message();
    }
}

// --- OpenSSH container, corrupted by hand ---------------------------------

// The fields of a valid unencrypted Ed25519 container, to be rebuilt with
// one thing changed.
struct Container {
    std::string magic{"openssh-key-v1", 15};
    std::string cipher = "none", kdf = "none";
    std::uint32_t count = 1;
    std::vector<Bytes> publics;
    std::uint32_t check1 = 0, check2 = 0;
    std::string type;
    Bytes pub, priv;
    std::string comment;
    Bytes padding;
    Bytes trailer;  // after the private section

    static Container from_fixture() {
        auto block = ssh::first_pem_block(fixture("openssh_ed25519.key"));
        EXPECT_TRUE(block);
        const ByteView body = block->body.view();
        ssh::Reader outer(body.subspan(15));
        Container c;
        c.cipher = outer.text();
        c.kdf = outer.text();
        outer.string();
        outer.u32();
        const ByteView pub_blob = outer.string();
        c.publics = {Bytes(pub_blob.begin(), pub_blob.end())};
        ssh::Reader inner(outer.string());
        c.check1 = inner.u32();
        c.check2 = inner.u32();
        c.type = inner.text();
        const ByteView pub = inner.string(), priv = inner.string();
        c.pub.assign(pub.begin(), pub.end());
        c.priv.assign(priv.begin(), priv.end());
        c.comment = inner.text();
        const ByteView pad = inner.rest();
        c.padding.assign(pad.begin(), pad.end());
        EXPECT_TRUE(outer.done() && inner.done());
        return c;
    }

    std::string pem() const {
        ssh::Writer inner;
        inner.u32(check1).u32(check2).string(type).string(pub).string(priv).string(comment).raw(padding);
        ssh::Writer w;
        w.raw(ssh::as_bytes(magic)).string(cipher).string(kdf).string("").u32(count);
        for (const Bytes& p : publics) w.string(p);
        w.string(inner.bytes()).raw(trailer);
        return armor("OPENSSH PRIVATE KEY", w.bytes());
    }
};

TEST(OpenSshContainer, RebuiltUnchangedStillParses) {
    auto key = parse_text(Container::from_fixture().pem());
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key.value()->public_blob(), pub_blob("openssh_ed25519.key.pub"));
}

TEST(OpenSshContainer, CorruptionsGiveTheirMessages) {
    using Change = void (*)(Container&);
    const struct {
        const char* what;
        Change change;
        const char* error;
    } cases[] = {
        {"bad magic", [](Container& c) { c.magic = std::string("openssh-key-v2", 15); },
         "ssh: invalid openssh private key format"},
        {"cipher", [](Container& c) { c.cipher = "aes256-ctr"; }, "ssh: this private key is passphrase protected"},
        {"kdf", [](Container& c) { c.kdf = "bcrypt"; }, "ssh: this private key is passphrase protected"},
        {"two keys",
         [](Container& c) {
             c.count = 2;
             c.publics.push_back(c.publics[0]);
         },
         "ssh: multi-key files are not supported"},
        {"no key", [](Container& c) { c.count = 0; }, "ssh: multi-key files are not supported"},
        {"trailing bytes", [](Container& c) { c.trailer = {0}; }, "ssh: invalid openssh private key format"},
        {"check words", [](Container& c) { c.check2 ^= 1; }, "ssh: malformed OpenSSH key"},
        {"padding", [](Container& c) { c.padding = {1, 2, 4}; }, "ssh: padding not as expected"},
        {"padding from 0", [](Container& c) { c.padding = {0, 1, 2}; }, "ssh: padding not as expected"},
        {"key type", [](Container& c) { c.type = "ssh-ed448"; }, "ssh: unhandled key type"},
        {"short private key", [](Container& c) { c.priv.resize(32); }, "ssh: malformed OpenSSH key"},
        {"seed not matching public key", [](Container& c) { c.priv[0] ^= 1; }, "ssh: malformed OpenSSH key"},
        {"outer public key differs",
         [](Container& c) { c.publics[0] = pub_blob("pkcs8_ed25519.key.pub"); }, "ssh: malformed OpenSSH key"},
    };
    for (const auto& c : cases) {
        Container container = Container::from_fixture();
        c.change(container);
        auto key = parse_text(container.pem());
        ASSERT_FALSE(key) << c.what;
        EXPECT_EQ(key.error().message(), c.error) << c.what;
    }
}

TEST(OpenSshContainer, AnyPaddingLengthInSequenceIsAccepted) {
    for (Bytes padding : {Bytes{}, Bytes{1}, Bytes{1, 2, 3, 4, 5, 6, 7}}) {
        Container c = Container::from_fixture();
        c.padding = padding;
        EXPECT_TRUE(parse_text(c.pem())) << padding.size();
    }
}

}  // namespace
