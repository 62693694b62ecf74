/*
 * Has ctx look for trusted certificates in OpenSSL's default file and directory.
 */
#include "sys/trusted_roots.hpp"

namespace sys {

void add_trusted_roots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace sys
