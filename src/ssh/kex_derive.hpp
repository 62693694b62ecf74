#pragma once
// The shared-secret step that the OpenSSL-backed key exchanges share.
#include <openssl/types.h>

#include "ssh/secret.hpp"
#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

// The raw secret of `ours` with `peer`, or `failure` as the error.
sys::Result<SecretBytes> derive_shared(EVP_PKEY* ours, EVP_PKEY* peer, const char* failure);

// K as the classical exchanges put it into the hash: the raw secret read as
// an unsigned big-endian number, encoded as an mpint.
SecretBytes mpint_k(const SecretBytes& raw);

}  // namespace ssh
