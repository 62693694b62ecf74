#pragma once
// The certificate authorities the operating system trusts, for verifying
// https origins.
#include <openssl/ssl.h>

namespace sys {

// Adds them to ctx: OpenSSL's default places (SSL_CERT_FILE, SSL_CERT_DIR,
// the system bundle) and, on Windows, the ROOT store of the system, where
// OpenSSL would find nothing by itself. A root that cannot be read is left
// out: fewer roots only means more certificates fail to verify.
void add_trusted_roots(SSL_CTX* ctx);

}  // namespace sys
