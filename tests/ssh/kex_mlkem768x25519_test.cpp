// mlkem768x25519-sha256 against a server side built here from ML-KEM
// encapsulation and OpenSSL's X25519.
#include "ssh/kex_mlkem768x25519.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "ssh/mlkem768.hpp"

namespace mk = ssh::mlkem768;

namespace {

// A full value is 1088 ciphertext bytes plus a 32-byte key, 1120 in all; expected is 36 bytes, a
// four-byte length and a 32-byte hash. Both stay empty if serve() turns the client value down.
struct ServerReply {
    ssh::Bytes value;     // ct || X25519 public key
    ssh::Bytes expected;  // K as the client must encode it
};

// Reads two digits at a time, so a trailing odd digit is dropped: "abc" gives the single byte ab.
ssh::Bytes hexbytes(const std::string& s) {
    ssh::Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// What a server does with the client's value.
ServerReply serve(ssh::ByteView client) {
    ServerReply r;
    // The slices below rely on this size: 1184 bytes of encapsulation key, then 32 of X25519 key,
    // 1216 together. Returning early keeps them inside the view.
    if (client.size() != mk::kEncapsKeySize + 32) {
        ADD_FAILURE() << "client value of " << client.size() << " bytes";
        return r;
    }
    mk::Ciphertext ct;
    mk::SharedSecret pq;
    EXPECT_TRUE(mk::encaps(client.first(mk::kEncapsKeySize), ct, pq));

    EVP_PKEY* ours = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    const ssh::ByteView client_pub = client.subspan(mk::kEncapsKeySize);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, client_pub.data(), client_pub.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr);
    std::uint8_t classic[32];
    std::size_t classic_len = sizeof classic;
    std::uint8_t pub[32];
    std::size_t pub_len = sizeof pub;
    // The && chain stops at the first failure, so no later call sees a null key or an unprepared
    // context. EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns
    // a value, and the frees below still have to run.
    EXPECT_TRUE(ours && peer && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                EVP_PKEY_derive(ctx, classic, &classic_len) == 1 &&
                EVP_PKEY_get_raw_public_key(ours, pub, &pub_len) == 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(ours);

    // The order is part of the result: the ML-KEM secret fills bytes 0 to 31 and the X25519 secret
    // bytes 32 to 63. Swapping them would give another hash and so another K.
    std::uint8_t concat[64];
    std::copy(pq.data(), pq.data() + 32, concat);
    std::copy(classic, classic + 32, concat + 32);
    std::uint8_t k[32];
    EXPECT_EQ(EVP_Digest(concat, sizeof concat, k, nullptr, EVP_sha256(), nullptr), 1);

    r.value.assign(ct.begin(), ct.end());
    r.value.insert(r.value.end(), pub, pub + 32);
    // K is encoded as a string, not an mpint: the length is 32 whatever the hash's top bit, and no
    // zero byte is ever put in front.
    r.expected = {0, 0, 0, 32};
    r.expected.insert(r.expected.end(), k, k + 32);
    return r;
}

TEST(MlKem768X25519Kex, BothSidesDeriveTheSameSecret) {
    auto kex = ssh::make_mlkem768x25519_kex();
    ASSERT_TRUE(kex);
    EXPECT_EQ(kex->hash(), ssh::HashAlg::Sha256);
    ASSERT_EQ(kex->client_value().size(), 1216u);

    const ServerReply reply = serve(kex->client_value());
    ASSERT_EQ(reply.value.size(), 1120u);
    auto k = kex->shared_secret(reply.value);
    ASSERT_TRUE(k) << k.error().message();
    // The first * opens the result and the second opens the value it holds, giving the encoded
    // bytes.
    EXPECT_EQ(**k, reply.expected);

    // Every exchange uses fresh keys on both halves.
    auto other = ssh::make_mlkem768x25519_kex();
    const auto& a = kex->client_value();
    const auto& b = other->client_value();
    // The halves are compared apart, split at byte 1184, since a comparison of the whole value
    // would pass even if just one of the two keys were new.
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 1184, b.begin()));
    EXPECT_FALSE(std::equal(a.begin() + 1184, a.end(), b.begin() + 1184));
}

TEST(MlKem768X25519Kex, EachHalfOfTheReplyFeedsTheSecret) {
    // Tampering with either half still yields a secret (ML-KEM rejects
    // implicitly), but never the server's: both halves must enter K.
    struct Case {
        const char* name;
        std::size_t index;
    };
    // The ciphertext takes indexes 0 to 1087, so 5 lies near its start and 1087 is its last byte;
    // 1100 is byte 12 of the X25519 key that starts at 1088.
    const Case cases[] = {{"ciphertext u", 5}, {"ciphertext v", 1087}, {"X25519 key", 1100}};
    for (const auto& c : cases) {
        auto kex = ssh::make_mlkem768x25519_kex();
        ServerReply reply = serve(kex->client_value());
        // XOR with a non-zero mask is sure to change the byte, and the length stays 1120, so the
        // reply gets past a size check and reaches the key computations.
        reply.value[c.index] ^= 0x04;
        auto k = kex->shared_secret(reply.value);
        ASSERT_TRUE(k) << c.name << ": " << k.error().message();
        EXPECT_EQ(k->size(), 36u) << c.name;
        EXPECT_NE(**k, reply.expected) << c.name;
    }
}

TEST(MlKem768X25519Kex, RefusesMalformedReplies) {
    // One instance serves all the cases and the good reply at the end, so a refusal that spoiled
    // its private keys would show up there.
    auto kex = ssh::make_mlkem768x25519_kex();
    const ServerReply good = serve(kex->client_value());
    const ssh::Bytes ct(good.value.begin(), good.value.begin() + 1088);

    // Joins the genuine 1088-byte ciphertext to a chosen 32-byte key. The total is the right 1120
    // bytes, so a refusal has to come from the X25519 half and not from the length.
    auto with_x25519 = [&](const std::string& hex) {
        ssh::Bytes v = ct;
        const auto key = hexbytes(hex);
        v.insert(v.end(), key.begin(), key.end());
        return v;
    };
    struct Case {
        const char* name;
        ssh::Bytes value;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", {}, "reply of 0 bytes, want 1120"},
        {"ciphertext only", ct, "reply of 1088 bytes"},
        {"one byte short", ssh::Bytes(good.value.begin(), good.value.end() - 1), "reply of 1119 bytes"},
        {"one byte long", [&] { auto v = good.value; v.push_back(1); return v; }(), "reply of 1121 bytes"},
        {"client-sized", ssh::Bytes(1216, 7), "reply of 1216 bytes"},
        // Low-order points, each giving an all-zero X25519 secret.
        {"zero X25519 key", with_x25519(std::string(64, '0')), "X25519"},
        {"X25519 key 1", with_x25519("01" + std::string(62, '0')), "X25519"},
        {"X25519 order-8 point", with_x25519("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), "X25519"},
    };
    for (const auto& c : cases) {
        auto k = kex->shared_secret(c.value);
        ASSERT_FALSE(k) << c.name;
        // The reason is matched as a substring, so the message may say more around it. It also
        // tells a length refusal from an X25519 one, which the bare failure would not.
        EXPECT_NE(k.error().message().find(c.reason), std::string::npos) << c.name << ": " << k.error().message();
    }

    // A refused reply leaves the method usable for the real one.
    auto k = kex->shared_secret(good.value);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(**k, good.expected);
}

}  // namespace
