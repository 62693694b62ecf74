/*
 * Finds a packet cipher's parameters by SSH name and builds the object that runs it. Both
 * factories check the kind of cipher and the exact key and IV sizes, then hand over to a maker per
 * algorithm. The table is constant, so the pointers given out stay valid.
 */
#include "ssh/cipher.hpp"

#include <array>

#include "ssh/cipher_impl.hpp"

namespace ssh {

namespace {

// Columns follow CipherSpec. ChaCha20-Poly1305 takes two 32-byte keys and no IV, its nonce being
// the sequence number.
constexpr std::array<CipherSpec, 7> kCiphers{{
    {"none", 0, 0, 8, 0, false},
    {"aes128-gcm@openssh.com", 16, 12, 16, 16, true},
    {"aes256-gcm@openssh.com", 32, 12, 16, 16, true},
    {"chacha20-poly1305@openssh.com", 64, 0, 8, 16, true},
    {"aes128-ctr", 16, 16, 16, 0, false},
    {"aes192-ctr", 24, 16, 16, 0, false},
    {"aes256-ctr", 32, 16, 16, 0, false},
}};

}  // namespace

const CipherSpec* find_cipher(std::string_view name) {
    for (const CipherSpec& c : kCiphers) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::unique_ptr<StreamCipher> make_stream_cipher(const CipherSpec& spec, ByteView key, ByteView iv,
                                                 bool /*encrypt: CTR is its own inverse*/) {
    if (spec.aead || key.size() != spec.key_len || iv.size() != spec.iv_len) return nullptr;
    if (spec.name.ends_with("-ctr")) return detail::make_aes_ctr(spec, key, iv);
    // "none" ends here too, since it has no cipher object.
    return nullptr;
}

std::unique_ptr<AeadCipher> make_aead_cipher(const CipherSpec& spec, ByteView key, ByteView iv,
                                             bool encrypt) {
    if (!spec.aead || key.size() != spec.key_len || iv.size() != spec.iv_len) return nullptr;
    if (spec.name == "chacha20-poly1305@openssh.com") return detail::make_chacha20_poly1305(key);
    return detail::make_aes_gcm(spec, key, iv, encrypt);
}

namespace detail {

// A null iv leaves the nonce to be set later, as AES-GCM does per packet.
CipherCtxPtr new_cipher_ctx(const char* openssl_name, const unsigned char* key,
                            const unsigned char* iv, bool encrypt) {
    // The context holds its own reference after initialisation, so this one may go at return.
    CipherPtr cipher(EVP_CIPHER_fetch(nullptr, openssl_name, nullptr));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return nullptr;
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key, iv, encrypt ? 1 : 0, nullptr) != 1) {
        return nullptr;
    }
    return ctx;
}

}  // namespace detail

}  // namespace ssh
