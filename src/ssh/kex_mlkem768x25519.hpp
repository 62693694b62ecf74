#pragma once
// mlkem768x25519-sha256: ML-KEM-768 combined with X25519, SHA-256.
//
// Client value: ML-KEM-768 encapsulation key (1184) || X25519 public key (32).
// Server value: ML-KEM-768 ciphertext (1088) || X25519 public key (32).
// K = SHA-256(ML-KEM shared secret || X25519 shared secret), encoded as a
// string (not an mpint) wherever it enters the hash and the key derivation.
#include <memory>

#include "ssh/kex_method.hpp"

namespace ssh {

std::unique_ptr<KexMethod> make_mlkem768x25519_kex();

}  // namespace ssh
