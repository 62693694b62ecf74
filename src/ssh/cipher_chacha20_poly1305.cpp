// chacha20-poly1305@openssh.com: 64 bytes of key material make two ChaCha20
// keys. The first 32 bytes (K_2) encrypt the packet after its length field,
// from block counter 1, and their block 0 gives the one-time Poly1305 key;
// the last 32 bytes (K_1) encrypt the 4-byte length on its own, so a reader
// learns the length before the whole packet has arrived. The nonce is the
// sequence number; the tag covers the encrypted length and the encrypted
// rest.
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "ssh/cipher_impl.hpp"
#include "ssh/secret.hpp"

namespace ssh::detail {

namespace {

class ChaCha20Poly1305 final : public AeadCipher {
public:
    ChaCha20Poly1305(CipherCtxPtr main, CipherCtxPtr header, MacCtxPtr poly)
        : main_(std::move(main)), header_(std::move(header)), poly_(std::move(poly)) {}

    bool seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::uint8_t* tag) override {
        int n = 0;
        if (!start(header_.get(), seq) ||
            EVP_CipherUpdate(header_.get(), packet.data(), &n, packet.data(), 4) != 1) {
            return false;
        }
        PolyKey key;
        if (!start_main(seq, key) || !crypt_body(packet)) return false;
        return mac(key, packet, tag);
    }

    std::uint32_t packet_length(std::uint32_t seq, const std::uint8_t* first4) override {
        std::uint8_t len[4];
        int n = 0;
        if (!start(header_.get(), seq) || EVP_CipherUpdate(header_.get(), len, &n, first4, 4) != 1) {
            // An impossible length makes the reader refuse the packet.
            return 0xffffffff;
        }
        return get_u32(len);
    }

    bool open(std::uint32_t seq, std::span<std::uint8_t> packet, const std::uint8_t* tag) override {
        PolyKey key;
        std::uint8_t expected[16];
        if (!start_main(seq, key) || !mac(key, packet, expected)) return false;
        if (CRYPTO_memcmp(expected, tag, sizeof expected) != 0) return false;
        return crypt_body(packet);
    }

private:
    // Block 0 of the K_2 stream, of which Poly1305 takes the first 32 bytes.
    using PolyKey = Secret<std::array<std::uint8_t, 64>>;

    // OpenSSL's ChaCha20 IV is a 32-bit little-endian block counter and a
    // 96-bit nonce; the original construction has a 64-bit counter and a
    // 64-bit nonce, so the counter's high half and the nonce share bytes
    // 4..7 and the sequence number goes big-endian into bytes 8..15.
    static bool start(EVP_CIPHER_CTX* ctx, std::uint32_t seq) {
        std::uint8_t iv[16] = {};
        put_u32(iv + 12, seq);
        return EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) == 1;
    }

    // Block 0 of the K_2 stream is the Poly1305 key; taking the whole block
    // leaves the stream at counter 1, where the packet body starts.
    bool start_main(std::uint32_t seq, PolyKey& key) {
        static constexpr std::array<std::uint8_t, 64> kZero{};
        int n = 0;
        return start(main_.get(), seq) &&
               EVP_CipherUpdate(main_.get(), key.data(), &n, kZero.data(), 64) == 1 && n == 64;
    }

    bool crypt_body(std::span<std::uint8_t> packet) {
        int n = 0;
        return EVP_CipherUpdate(main_.get(), packet.data() + 4, &n, packet.data() + 4,
                                static_cast<int>(packet.size() - 4)) == 1;
    }

    bool mac(const PolyKey& key, std::span<const std::uint8_t> packet, std::uint8_t* out) {
        std::size_t n = 0;
        return EVP_MAC_init(poly_.get(), key.data(), 32, nullptr) == 1 &&
               EVP_MAC_update(poly_.get(), packet.data(), packet.size()) == 1 &&
               EVP_MAC_final(poly_.get(), out, &n, 16) == 1 && n == 16;
    }

    CipherCtxPtr main_;
    CipherCtxPtr header_;
    MacCtxPtr poly_;
};

}  // namespace

std::unique_ptr<AeadCipher> make_chacha20_poly1305(ByteView key) {
    const std::uint8_t iv[16] = {};
    // A stream cipher: the direction does not matter.
    CipherCtxPtr main = new_cipher_ctx("ChaCha20", key.data(), iv, true);
    CipherCtxPtr header = new_cipher_ctx("ChaCha20", key.data() + 32, iv, true);
    MacPtr poly(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    if (!main || !header || !poly) return nullptr;
    MacCtxPtr poly_ctx(EVP_MAC_CTX_new(poly.get()));
    if (!poly_ctx) return nullptr;
    return std::make_unique<ChaCha20Poly1305>(std::move(main), std::move(header), std::move(poly_ctx));
}

}  // namespace ssh::detail
