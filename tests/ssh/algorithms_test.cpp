// The algorithm lists we offer, the KEXINIT message, and the negotiation.
#include <gtest/gtest.h>

#include <string>

#include "ssh/algorithms.hpp"

namespace {

TEST(Algorithms, ExtensionMarkersOnlyInTheFirstExchange) {
    const auto first = ssh::client_kexinit(true).kex;
    const auto later = ssh::client_kexinit(false).kex;
    ASSERT_EQ(first.size(), later.size() + 2);
    EXPECT_EQ(first.front(), "mlkem768x25519-sha256");
    EXPECT_EQ(first[first.size() - 2], "ext-info-c");
    EXPECT_EQ(first.back(), "kex-strict-c-v00@openssh.com");
}

TEST(Algorithms, KexInitRoundTrip) {
    ssh::KexInit init = ssh::client_kexinit(true);
    init.first_kex_follows = true;
    auto decoded = ssh::decode_kexinit(ssh::encode_kexinit(init));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->kex, init.kex);
    EXPECT_EQ(decoded->host_key, init.host_key);
    EXPECT_EQ(decoded->mac_stoc, init.mac_stoc);
    EXPECT_TRUE(decoded->first_kex_follows);
    auto truncated = ssh::encode_kexinit(init);
    truncated.resize(40);
    EXPECT_FALSE(ssh::decode_kexinit(truncated).ok());
}

TEST(Algorithms, NegotiationPicksOurFirstChoiceTheServerHas) {
    ssh::KexInit server = ssh::client_kexinit(false);
    server.kex = {"diffie-hellman-group14-sha1", "curve25519-sha256", "kex-strict-s-v00@openssh.com"};
    server.host_key = {"ssh-ed25519", "rsa-sha2-512"};
    server.cipher_ctos = {"aes256-ctr", "chacha20-poly1305@openssh.com"};
    server.cipher_stoc = {"aes128-ctr"};
    server.mac_ctos = {"hmac-sha1"};
    server.mac_stoc = {"hmac-sha2-512", "hmac-sha1"};
    auto n = ssh::negotiate(ssh::client_kexinit(true), server);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(n->kex, "curve25519-sha256");
    EXPECT_EQ(n->host_key, "rsa-sha2-512");
    EXPECT_EQ(n->cipher_ctos, "chacha20-poly1305@openssh.com");
    EXPECT_EQ(n->mac_ctos, "");  // an AEAD cipher needs no MAC
    EXPECT_EQ(n->cipher_stoc, "aes128-ctr");
    EXPECT_EQ(n->mac_stoc, "hmac-sha2-512");
}

TEST(Algorithms, NoCommonAlgorithmNamesBothLists) {
    ssh::KexInit server = ssh::client_kexinit(false);
    server.cipher_ctos = {"3des-cbc", "aes128-cbc"};
    auto n = ssh::negotiate(ssh::client_kexinit(false), server);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(),
              "ssh: no common algorithm for client to server cipher; we offered: [aes128-gcm@openssh.com "
              "aes256-gcm@openssh.com chacha20-poly1305@openssh.com aes128-ctr aes192-ctr aes256-ctr], peer "
              "offered: [3des-cbc aes128-cbc]");
}

}  // namespace
