/*
 * Turns a key-exchange name into a new method object whose constructor generates the ephemeral key
 * pair, so an object belongs to one exchange.
 */
#include "ssh/kex_method.hpp"

#include "ssh/kex_classical.hpp"
#include "ssh/kex_mlkem768x25519.hpp"

namespace ssh {

std::unique_ptr<KexMethod> make_kex_method(std::string_view name) {
    if (name == "mlkem768x25519-sha256") return make_mlkem768x25519_kex();
    if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org") return make_curve25519_kex();
    // The ECDH method keeps a reference to this curve entry, which must outlive it.
    if (const NistCurve* curve = find_nist_curve(&NistCurve::kex, name)) return make_ecdh_kex(*curve);
    if (name == "diffie-hellman-group14-sha256") return make_dh_group14_kex(HashAlg::Sha256);
    if (name == "diffie-hellman-group14-sha1") return make_dh_group14_kex(HashAlg::Sha1);
    return nullptr;
}

}  // namespace ssh
