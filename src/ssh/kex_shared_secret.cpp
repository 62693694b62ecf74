/*
 * Derives raw secrets through OpenSSL, wraps one X25519 key pair around that step, and encodes a
 * raw secret as an mpint.
 */
#include "ssh/kex_shared_secret.hpp"

#include <openssl/evp.h>

#include "ssh/openssl_ptr.hpp"

namespace ssh {

sys::Result<SecretBytes> raw_shared_secret(EVP_PKEY* ours, EVP_PKEY* peer, const char* failure) {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
        return sys::Error(failure);
    }
    SecretBytes secret{Bytes(len)};
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len > secret->size()) return sys::Error(failure);
    secret->resize(len);
    return secret;
}

X25519::X25519() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")) {}

bool X25519::public_value(std::uint8_t* out) const {
    // OpenSSL reads len as the room at `out` and sets it to the number of bytes written.
    std::size_t len = kSize;
    return key_ && EVP_PKEY_get_raw_public_key(key_.get(), out, &len) == 1 && len == kSize;
}

// Needs a key pair of our own: the exchanges call this only after public_value has succeeded.
sys::Result<SecretBytes> X25519::agree(ByteView server_public, const Errors& errors) const {
    ossl::Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server_public.data(), server_public.size()));
    if (!peer) return sys::Error(errors.invalid);
    auto secret = raw_shared_secret(key_.get(), peer.get(), errors.failed);
    if (!secret) return secret;
    // ORs all the bytes together without stopping early, so the loop's length does not depend on
    // the secret; the result is zero only if every byte is.
    std::uint8_t any = 0;
    for (std::uint8_t b : *secret) any |= b;
    if (any == 0 || secret->size() != kSize) return sys::Error(errors.all_zero);
    return secret;
}

SecretBytes mpint_k(const SecretBytes& raw) {
    // Room for the length, a sign byte and the number: written in place.
    SecretBytes k(Bytes{});
    // The worst case is a number whose top bit is set: 32 bytes starting with 0x80 take 4 + 1 + 32
    // = 37, just what is reserved.
    k->reserve(5 + raw.size());
    Writer(*k).mpint(raw.view());
    return k;
}

}  // namespace ssh
