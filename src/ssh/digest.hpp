#pragma once
// One-shot hashing with the digests the key exchange and the host-key
// signatures name.
#include <openssl/types.h>

#include <initializer_list>

#include "ssh/kex_method.hpp"
#include "ssh/wire.hpp"

namespace ssh {

// The hash of the concatenation of `parts`.
Bytes digest(HashAlg alg, std::initializer_list<ByteView> parts);

// Output length in bytes (20, 32, 48 or 64).
std::size_t digest_size(HashAlg alg);

// The fetched algorithm, fetched once per process and kept.
const EVP_MD* digest_md(HashAlg alg);

}  // namespace ssh
