#pragma once
// The exchange hash H and the key derivation of RFC 4253 sections 7.2 and 8.
#include <cstddef>
#include <string_view>

#include "ssh/kex_method.hpp"
#include "ssh/secret.hpp"
#include "ssh/wire.hpp"

namespace ssh {

// H = HASH(string V_C || string V_S || string I_C || string I_S || string K_S
//          || string client_value || string server_value || K).
// The identification lines come without their CR LF. The two ephemeral
// values are field contents (an mpint's content hashes the same as a string
// with that content); `k_encoded` is K already wire-encoded and goes in as is.
Bytes exchange_hash(HashAlg alg, std::string_view client_ident, std::string_view server_ident,
                    ByteView client_kexinit_payload, ByteView server_kexinit_payload, ByteView host_key_blob,
                    ByteView client_value, ByteView server_value, ByteView k_encoded);

// HASH(K || H || letter || session_id), extended with HASH(K || H || K1 ||
// ... || Kn) until `length` bytes are there; `letter` is 'A' to 'F'.
SecretBytes derive_key(HashAlg alg, ByteView k_encoded, ByteView exchange_hash, char letter, ByteView session_id,
                       std::size_t length);

}  // namespace ssh
