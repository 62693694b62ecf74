#pragma once
// Shared by the cipher and MAC implementations only: owning handles for the
// OpenSSL objects they keep, and the per-algorithm constructors.
#include <openssl/evp.h>

#include <memory>

#include "ssh/cipher.hpp"
#include "ssh/openssl_ptr.hpp"

namespace ssh::detail {

using CipherCtxPtr = ossl::CipherCtx;
using CipherPtr = ossl::Cipher;
using MacCtxPtr = ossl::MacCtx;
using MacPtr = ossl::MacAlgorithm;

// A context keyed with `openssl_name`; iv may be null. nullptr on failure.
CipherCtxPtr new_cipher_ctx(const char* openssl_name, const unsigned char* key,
                            const unsigned char* iv, bool encrypt);

std::unique_ptr<StreamCipher> make_aes_ctr(const CipherSpec& spec, ByteView key, ByteView iv);
std::unique_ptr<AeadCipher> make_aes_gcm(const CipherSpec& spec, ByteView key, ByteView iv, bool encrypt);
std::unique_ptr<AeadCipher> make_chacha20_poly1305(ByteView key);

}  // namespace ssh::detail
