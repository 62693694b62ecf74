#pragma once
// The key exchanges built on one OpenSSL primitive each: X25519 (RFC 8731),
// ECDH on the NIST curves (RFC 5656) and finite-field DH on group 14
// (RFC 4253, RFC 8268).
#include <memory>

#include "ssh/kex_method.hpp"
#include "ssh/nist_curves.hpp"

namespace ssh {

std::unique_ptr<KexMethod> make_curve25519_kex();

std::unique_ptr<KexMethod> make_ecdh_kex(const NistCurve& curve);

// Group 14 (the 2048-bit MODP group) with SHA-256 or SHA-1.
std::unique_ptr<KexMethod> make_dh_group14_kex(HashAlg hash);

}  // namespace ssh
