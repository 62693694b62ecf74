#pragma once
// OpenSSL numbers and keys built from SSH fields, and back.
#include <openssl/types.h>

#include "ssh/openssl_ptr.hpp"
#include "ssh/wire.hpp"

namespace ssh::ossl {

// The number of an unsigned big-endian magnitude (an mpint's content);
// null when memory runs out.
Bn to_bn(ByteView magnitude);

// A number's unsigned big-endian magnitude, without leading zeros.
Bytes bn_bytes(const BIGNUM* bn);

// A `type` key ("RSA", "DSA", "EC", "DH") from the parameters in `bld`:
// the public key, or with EVP_PKEY_KEYPAIR the pair. OpenSSL makes the
// type's own checks (for EC, that the point is on the curve); null when
// they fail.
Pkey from_params(const char* type, OSSL_PARAM_BLD* bld, int selection);

// A public EC key on `group` ("P-256") from its encoded point.
Pkey ec_public_key(const char* group, ByteView point);

}  // namespace ssh::ossl
