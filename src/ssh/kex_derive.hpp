#pragma once
// The shared-secret step that the OpenSSL-backed key exchanges share.
#include <openssl/types.h>

#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

// The raw secret of `ours` with `peer`, or `failure` as the error.
sys::Result<Bytes> derive_shared(EVP_PKEY* ours, EVP_PKEY* peer, const char* failure);

// Zeroes and frees a secret held in a Bytes buffer.
void wipe(Bytes& secret);

}  // namespace ssh
