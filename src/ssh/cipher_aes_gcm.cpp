// aes128-gcm@openssh.com and aes256-gcm@openssh.com (RFC 5647 as OpenSSH
// uses it): the packet length travels in clear as additional authenticated
// data, and the 12-byte nonce is a 4-byte fixed field followed by an 8-byte
// invocation counter that goes up by one for every packet.
#include <array>
#include <cstring>

#include "ssh/cipher_impl.hpp"
#include "ssh/secret.hpp"

namespace ssh::detail {

namespace {

class AesGcm final : public AeadCipher {
public:
    AesGcm(CipherCtxPtr ctx, ByteView iv, bool encrypt) : ctx_(std::move(ctx)), encrypt_(encrypt) {
        std::memcpy(iv_.data(), iv.data(), iv_.size());
    }

    bool seal(std::uint32_t, std::span<std::uint8_t> packet, std::uint8_t* tag) override {
        if (!encrypt_) return false;
        // Only the nonce changes per packet; the key schedule stays.
        bool ok = EVP_EncryptInit_ex2(ctx_.get(), nullptr, nullptr, iv_.data(), nullptr) == 1 &&
                  run(packet) &&
                  EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, tag) == 1;
        next_nonce();
        return ok;
    }

    std::uint32_t packet_length(std::uint32_t, const std::uint8_t* first4) override {
        return get_u32(first4);
    }

    bool open(std::uint32_t, std::span<std::uint8_t> packet, const std::uint8_t* tag) override {
        if (encrypt_) return false;
        bool ok = EVP_DecryptInit_ex2(ctx_.get(), nullptr, nullptr, iv_.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen,
                                      const_cast<std::uint8_t*>(tag)) == 1 &&
                  run(packet);
        next_nonce();
        return ok;
    }

private:
    static constexpr int kTagLen = 16;

    // Length as AAD, the rest in place, then the final step, which checks
    // the tag when decrypting.
    bool run(std::span<std::uint8_t> packet) {
        int n = 0;
        const int body = static_cast<int>(packet.size() - 4);
        if (EVP_CipherUpdate(ctx_.get(), nullptr, &n, packet.data(), 4) != 1) return false;
        if (EVP_CipherUpdate(ctx_.get(), packet.data() + 4, &n, packet.data() + 4, body) != 1) return false;
        std::uint8_t none[16];
        return EVP_CipherFinal_ex(ctx_.get(), none, &n) == 1;
    }

    // The invocation counter: the last 8 bytes as one big-endian number.
    void next_nonce() {
        for (std::size_t i = iv_.size(); i-- > 4;) {
            if (++(*iv_)[i] != 0) break;
        }
    }

    CipherCtxPtr ctx_;
    Secret<std::array<std::uint8_t, 12>> iv_;
    bool encrypt_;
};

}  // namespace

std::unique_ptr<AeadCipher> make_aes_gcm(const CipherSpec& spec, ByteView key, ByteView iv, bool encrypt) {
    const char* name = spec.key_len == 16 ? "AES-128-GCM" : "AES-256-GCM";
    CipherCtxPtr ctx = new_cipher_ctx(name, key.data(), nullptr, encrypt);
    if (!ctx) return nullptr;
    return std::make_unique<AesGcm>(std::move(ctx), iv, encrypt);
}

}  // namespace ssh::detail
