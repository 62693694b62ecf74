// The packet formats checked against independent sources: the worked
// example published for chacha20-poly1305@openssh.com, and for every suite
// a reference opener written from the protocol descriptions with one-shot
// OpenSSL calls (fresh contexts per packet, AES-CTR built from AES-ECB) that
// must accept exactly what the writer produces.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "packet_support.hpp"
#include "ssh/cipher.hpp"
#include "ssh/packet.hpp"

namespace ssh {
namespace {

using test::Suite;

Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// ------------------------------------------------------------- published example

// Worked example of the chacha20-poly1305 SSH cipher (IETF sshm draft,
// Appendix A): 64 bytes of key material, sequence number 7, a 72-byte packet.
TEST(ChaCha20Poly1305, PublishedExample) {
    const Bytes key = hex(
        "8bbff6855fc102338c373e73aac0c914f076a905b2444a32eecaffeae22becc5"
        "e9b7a7a5825a8249346ec1c28301cf394543fc7569887d76e168f37562ac0740");
    const Bytes plain = hex(
        "065e00000000000000384c6f72656d20697073756d20646f6c6f722073697420"
        "616d65742c20636f6e73656374657475722061646970697369636"
        "96e6720656c69744e43e804dc6c");
    const Bytes enc_length = hex("2c3ecce4");
    const Bytes cipher_text = hex(
        "a5bc05895bf07a7ba956b6c68829ac7c83b780b7000ecde745afc705bbc378ce"
        "03a280236b87b53bed5839662302b164b6286a48cd1e097138e3cb909b8b2b82"
        "9dd18d2a35ff82d9");
    const Bytes tag = hex("95349e855bf02c298ef775f2d1a7e8b8");
    ASSERT_EQ(plain.size(), 72u);

    const CipherSpec& spec = *find_cipher("chacha20-poly1305@openssh.com");
    Bytes packet = {0, 0, 0, 0x48};
    packet.insert(packet.end(), plain.begin(), plain.end());
    Bytes got_tag(16);
    auto sealer = make_aead_cipher(spec, key, {}, true);
    ASSERT_TRUE(sealer);
    ASSERT_TRUE(sealer->seal(7, packet, got_tag.data()));
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 4), enc_length);
    EXPECT_EQ(Bytes(packet.begin() + 4, packet.end()), cipher_text);
    EXPECT_EQ(got_tag, tag);

    auto opener = make_aead_cipher(spec, key, {}, false);
    ASSERT_TRUE(opener);
    EXPECT_EQ(opener->packet_length(7, packet.data()), 0x48u);
    Bytes wrong = packet;
    Bytes bad_tag = tag;
    bad_tag[15] ^= 1;
    EXPECT_FALSE(opener->open(7, wrong, bad_tag.data()));
    EXPECT_FALSE(opener->open(8, wrong = packet, tag.data()));  // other sequence number
    ASSERT_TRUE(opener->open(7, packet, tag.data()));
    EXPECT_EQ(Bytes(packet.begin() + 4, packet.end()), plain);
}

// ------------------------------------------------------------- reference opener

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Bytes one_shot(const EVP_CIPHER* cipher, ByteView key, const std::uint8_t* iv, ByteView in) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), iv, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m), 1);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// The tag as sent: the leading tag_len bytes of HMAC(key, seq || data).
Bytes hmac(const char* digest, ByteView key, std::uint32_t seq, ByteView data, std::size_t tag_len) {
    Bytes msg = {static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                 static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    msg.insert(msg.end(), data.begin(), data.end());
    Bytes out(64);
    std::size_t n = 0;
    EXPECT_TRUE(EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), msg.data(),
                          msg.size(), out.data(), out.size(), &n));
    out.resize(std::min(n, tag_len));
    return out;
}

class ReferenceOpener {
public:
    ReferenceOpener(const Suite& suite, const DirectionKeys& keys, std::uint32_t seq)
        : suite_(suite), keys_(keys), seq_(seq) {
        if (suite.cipher.ends_with("-ctr")) {
            std::memcpy(counter_, keys.iv.data(), 16);
            ecb_ = keys.key.size() == 16 ? EVP_aes_128_ecb() : keys.key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
        }
        if (suite.cipher.starts_with("aes")) {
            gcm_ = suite.cipher.starts_with("aes128-gcm") ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
        }
    }

    // Opens the packet at the front of wire and removes it from there.
    Bytes open(ByteView& wire) {
        const bool chacha = suite_.cipher.starts_with("chacha20");
        const bool gcm = suite_.cipher.find("gcm") != std::string::npos;
        const bool etm = suite_.mac.find("-etm@") != std::string::npos;
        const bool ctr = ecb_ != nullptr;
        const std::size_t align = (ctr || gcm) ? 16 : 8;
        std::size_t tag_len = (chacha || gcm) ? 16 : 0;
        const char* digest = nullptr;
        if (suite_.mac.starts_with("hmac-sha2-256")) digest = "SHA256", tag_len = 32;
        if (suite_.mac.starts_with("hmac-sha2-512")) digest = "SHA512", tag_len = 64;
        if (suite_.mac == "hmac-sha1") digest = "SHA1", tag_len = 20;
        if (suite_.mac == "hmac-sha1-96") digest = "SHA1", tag_len = 12;

        Bytes plain;  // length field and the rest, decrypted
        std::uint32_t length = 0;
        if (chacha) {
            std::uint8_t iv[16] = {};
            for (int i = 0; i < 4; ++i) iv[12 + i] = static_cast<std::uint8_t>(seq_ >> (24 - 8 * i));
            const Bytes k2(keys_.key.begin(), keys_.key.begin() + 32), k1(keys_.key.begin() + 32, keys_.key.end());
            const Bytes len_stream = one_shot(EVP_chacha20(), k1, iv, Bytes(4));
            std::uint8_t len_bytes[4];
            for (int i = 0; i < 4; ++i) len_bytes[i] = wire[i] ^ len_stream[i];
            length = be32(len_bytes);
            EXPECT_LE(4 + length + tag_len, wire.size());
            const Bytes stream = one_shot(EVP_chacha20(), k2, iv, Bytes(64 + length));
            Bytes tag(16);
            std::size_t n = 0;
            EXPECT_TRUE(EVP_Q_mac(nullptr, "POLY1305", nullptr, nullptr, nullptr, stream.data(), 32, wire.data(),
                                  4 + length, tag.data(), 16, &n));
            EXPECT_EQ(tag, Bytes(wire.begin() + 4 + length, wire.begin() + 4 + length + 16)) << "tag";
            plain.assign(len_bytes, len_bytes + 4);
            for (std::uint32_t i = 0; i < length; ++i) plain.push_back(wire[4 + i] ^ stream[64 + i]);
        } else if (gcm) {
            length = be32(wire.data());
            std::uint8_t iv[12];
            std::memcpy(iv, keys_.iv.data(), 4);
            std::uint64_t counter = 0;
            for (int i = 4; i < 12; ++i) counter = counter << 8 | keys_.iv[i];
            counter += invocations_++;
            for (int i = 11; i >= 4; --i, counter >>= 8) iv[i] = static_cast<std::uint8_t>(counter);
            Ctx ctx(EVP_CIPHER_CTX_new());
            plain.assign(wire.begin(), wire.begin() + 4 + length);
            int n = 0;
            EXPECT_EQ(EVP_DecryptInit_ex2(ctx.get(), gcm_, keys_.key.data(), iv, nullptr), 1);
            EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &n, wire.data(), 4), 1);
            EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data() + 4, &n, wire.data() + 4, static_cast<int>(length)), 1);
            EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16,
                                          const_cast<std::uint8_t*>(wire.data() + 4 + length)), 1);
            EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), plain.data(), &n), 1) << "tag";
        } else if (etm) {
            length = be32(wire.data());
            const ByteView covered = wire.first(4 + length);
            EXPECT_EQ(hmac(digest, keys_.mac_key, seq_, covered, tag_len), Bytes(wire.begin() + 4 + length, wire.begin() + 4 + length + tag_len));
            plain.assign(covered.begin(), covered.end());
            xor_ctr(plain.data() + 4, length);
        } else {
            // Classic MAC (or none): the length is encrypted with the rest.
            plain.assign(wire.begin(), wire.begin() + std::min<std::size_t>(wire.size(), ctr ? 16 : 4));
            if (ctr) xor_ctr(plain.data(), 16);
            length = be32(plain.data());
            EXPECT_LE(4 + length + tag_len, wire.size());
            plain.insert(plain.end(), wire.begin() + plain.size(), wire.begin() + 4 + length);
            if (ctr) xor_ctr(plain.data() + 16, plain.size() - 16);
            if (digest) {
                EXPECT_EQ(hmac(digest, keys_.mac_key, seq_, plain, tag_len), Bytes(wire.begin() + 4 + length, wire.begin() + 4 + length + tag_len));
            }
        }
        const bool apart = chacha || gcm || etm;
        EXPECT_EQ((apart ? length : length + 4) % align, 0u) << "alignment";
        const std::uint8_t padding = plain[4];
        EXPECT_GE(padding, 4);
        EXPECT_LT(padding, length - 1);
        wire = wire.subspan(4 + length + tag_len);
        ++seq_;
        return Bytes(plain.begin() + 5, plain.end() - padding);
    }

private:
    // CTR from its definition: AES of a 128-bit big-endian counter block,
    // one block per 16 bytes of stream, running on across packets.
    void xor_ctr(std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (stream_used_ == 16) {
                stream_ = one_shot(ecb_, keys_.key, nullptr, ByteView(counter_, 16));
                for (int j = 15; j >= 0 && ++counter_[j] == 0; --j) {
                }
                stream_used_ = 0;
            }
            p[i] ^= stream_[stream_used_++];
        }
    }

    Suite suite_;
    DirectionKeys keys_;
    std::uint32_t seq_;
    const EVP_CIPHER* ecb_ = nullptr;
    const EVP_CIPHER* gcm_ = nullptr;
    std::uint8_t counter_[16] = {};
    Bytes stream_;
    std::size_t stream_used_ = 16;
    std::uint64_t invocations_ = 0;
};

class Reference : public ::testing::TestWithParam<Suite> {};

// The writer's output, through both key changes of a connection, opens
// with the reference. GCM nonces start just below a carry over all 64 bits
// of the invocation counter (and over one byte for the second keys).
TEST_P(Reference, WriterOutputOpens) {
    const Suite suite = GetParam();
    DirectionKeys first = test::random_keys(suite);
    DirectionKeys second = test::random_keys(suite);
    if (first.iv.size() == 12) {
        std::memset(first.iv.data() + 4, 0xff, 8);
        first.iv[11] = 0xfe;
        std::memset(second.iv.data() + 4, 0, 8);
        second.iv[11] = 0xfe;
    }
    const std::size_t sizes[] = {1, 14, 15, 16, 17, 100, 32768, 35000, 3};

    PacketWriter w;
    Bytes wire;
    std::vector<Bytes> sent;
    auto send = [&](std::size_t size) {
        sent.push_back(test::make_payload(size, sent.size()));
        w.seal(sent.back(), wire);
    };
    send(30);
    send(5);
    ASSERT_TRUE(w.set_keys(first).ok());
    for (std::size_t s : sizes) send(s);
    w.reset_sequence();
    ASSERT_TRUE(w.set_keys(second).ok());
    for (std::size_t s : sizes) send(s);

    ByteView rest = wire;
    std::size_t i = 0;
    auto open_all = [&](ReferenceOpener ref, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k, ++i) {
            ASSERT_FALSE(rest.empty());
            EXPECT_EQ(ref.open(rest), sent[i]) << "packet " << i;
        }
    };
    open_all(ReferenceOpener({"none", ""}, DirectionKeys{"none", "", {}, {}, {}}, 0), 2);
    open_all(ReferenceOpener(suite, first, 2), std::size(sizes));
    open_all(ReferenceOpener(suite, second, 0), std::size(sizes));
    EXPECT_TRUE(rest.empty());
}

INSTANTIATE_TEST_SUITE_P(AllSuites, Reference, ::testing::ValuesIn(test::all_suites(true)),
                         [](const auto& info) { return test::suite_name(info.param); });

}  // namespace
}  // namespace ssh
