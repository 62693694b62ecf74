#include "ssh/kex_derive.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ssh/openssl_ptr.hpp"

namespace ssh {

sys::Result<Bytes> derive_shared(EVP_PKEY* ours, EVP_PKEY* peer, const char* failure) {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
        return sys::Error(failure);
    }
    Bytes secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
        wipe(secret);
        return sys::Error(failure);
    }
    secret.resize(len);
    return secret;
}

void wipe(Bytes& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace ssh
