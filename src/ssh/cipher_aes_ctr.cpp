// aes128-ctr, aes192-ctr, aes256-ctr (RFC 4344): one key stream per
// direction that runs on across packet boundaries.
#include <climits>

#include "ssh/cipher_impl.hpp"

namespace ssh::detail {

namespace {

class AesCtr final : public StreamCipher {
public:
    explicit AesCtr(CipherCtxPtr ctx) : ctx_(std::move(ctx)) {}

    bool apply(std::span<std::uint8_t> data) override {
        std::uint8_t* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            const int n = left > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(left);
            int out = 0;
            if (EVP_CipherUpdate(ctx_.get(), p, &out, p, n) != 1 || out != n) return false;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    CipherCtxPtr ctx_;
};

}  // namespace

std::unique_ptr<StreamCipher> make_aes_ctr(const CipherSpec& spec, ByteView key, ByteView iv) {
    const char* name = spec.key_len == 16 ? "AES-128-CTR" : spec.key_len == 24 ? "AES-192-CTR" : "AES-256-CTR";
    // Encryption and decryption are the same operation in counter mode.
    CipherCtxPtr ctx = new_cipher_ctx(name, key.data(), iv.data(), true);
    if (!ctx) return nullptr;
    return std::make_unique<AesCtr>(std::move(ctx));
}

}  // namespace ssh::detail
