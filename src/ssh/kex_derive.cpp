/*
 * Runs an OpenSSL key agreement between two keys, and encodes a raw secret as the mpint K.
 */
#include "ssh/kex_derive.hpp"

#include <openssl/evp.h>

#include "ssh/openssl_ptr.hpp"

namespace ssh {

sys::Result<SecretBytes> derive_shared(EVP_PKEY* ours, EVP_PKEY* peer, const char* failure) {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
        return sys::Error(failure);
    }
    // The derive call with a null buffer only reported the largest possible size. The next one
    // writes the secret and sets len to its real length, so the buffer is cut to that.
    SecretBytes secret{Bytes(len)};
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return sys::Error(failure);
    secret->resize(len);
    return secret;
}

SecretBytes mpint_k(const SecretBytes& raw) {
    // Room for the length, a sign byte and the number: written in place.
    SecretBytes k(Bytes{});
    k->reserve(5 + raw.size());
    Writer(*k).mpint(raw.view());
    return k;
}

}  // namespace ssh
