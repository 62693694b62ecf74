#pragma once
// One-shot hashing with the digests the key exchange and the host-key
// signatures name.
#include <openssl/types.h>

#include <initializer_list>
#include <optional>
#include <string_view>

#include "ssh/kex_method.hpp"
#include "ssh/wire.hpp"

namespace ssh {

// The hash of the concatenation of `parts`.
Bytes digest(HashAlg alg, std::initializer_list<ByteView> parts);

// Output length in bytes (20, 32, 48 or 64).
std::size_t digest_size(HashAlg alg);

// OpenSSL's name for it: "SHA1", "SHA256", "SHA384" or "SHA512".
const char* digest_name(HashAlg alg);

// The hash of an RSA signature algorithm: "rsa-sha2-256", "rsa-sha2-512",
// or "ssh-rsa" (SHA-1); nullopt for any other name.
std::optional<HashAlg> rsa_signature_hash(std::string_view algorithm);

// The fetched algorithm, fetched once per process and kept.
const EVP_MD* digest_md(HashAlg alg);

}  // namespace ssh
