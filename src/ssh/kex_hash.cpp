/*
 * Serialises the handshake values in wire form and digests them once into the exchange hash, and
 * stretches the shared secret into keys by chained digests. Both functions take K already encoded
 * and add no length prefix to it, so they must be given the same bytes.
 */
#include "ssh/kex_hash.hpp"

#include <algorithm>

#include "ssh/digest.hpp"

namespace ssh {

Bytes exchange_hash(HashAlg alg, std::string_view client_ident, std::string_view server_ident,
                    ByteView client_kexinit_payload, ByteView server_kexinit_payload, ByteView host_key_blob,
                    ByteView client_value, ByteView server_value, ByteView k_encoded) {
    Writer w;
    w.string(client_ident)
        .string(server_ident)
        .string(client_kexinit_payload)
        .string(server_kexinit_payload)
        .string(host_key_blob)
        .string(client_value)
        .string(server_value)
        .raw(k_encoded);
    return digest(alg, {w.bytes()});
}

SecretBytes derive_key(HashAlg alg, ByteView k_encoded, ByteView exchange_hash, char letter, ByteView session_id,
                       std::size_t length) {
    const std::uint8_t x = static_cast<std::uint8_t>(letter);
    const std::size_t block = digest_size(alg);
    // Room for every block up front, so that growing leaves no copy behind.
    SecretBytes key(Bytes{});
    // Rounds up to whole digests, and to at least one because the first is always appended. With
    // SHA-256, a length of 33 reserves 64 / 32 * 32 = 64 bytes, and 0 reserves 32.
    key->reserve(std::max(length + block - 1, block) / block * block);
    auto append = [&key](const SecretBytes& part) { key->insert(key->end(), part.view().begin(), part.view().end()); };
    append(digest(alg, {k_encoded, exchange_hash, ByteView(&x, 1), session_id}));
    // Each extension block hashes everything produced so far.
    while (key.size() < length) append(digest(alg, {k_encoded, exchange_hash, key.view()}));
    key->resize(length);
    return key;
}

}  // namespace ssh
