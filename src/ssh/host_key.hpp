#pragma once
// Server host keys: the public-key blobs of RFC 4253 section 6.6, RFC 5656
// and RFC 8709, OpenSSH host certificates, and the check of the server's
// signature over the exchange hash.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

enum class KeyKind { Rsa, Dsa, Ecdsa, Ed25519 };

// A plain public key.
struct PublicKey {
    KeyKind kind = KeyKind::Ed25519;
    // "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256/384/521" or "ssh-ed25519".
    std::string type;
    // Its blob: string(type) followed by the key's fields.
    Bytes blob;
    std::shared_ptr<EVP_PKEY> pkey;
};

// The fields of an OpenSSH host certificate that its holder checks.
struct HostCertificate {
    std::uint64_t serial = 0;
    std::uint32_t type = 0;  // always 2 (host) once parsed
    std::string key_id;
    std::vector<std::string> principals;  // empty: valid for any host
    std::uint64_t valid_after = 0;
    std::uint64_t valid_before = 0;
    std::vector<std::pair<std::string, Bytes>> critical_options;
    std::vector<std::pair<std::string, Bytes>> extensions;
    // The certificate authority's public key blob, and the key itself.
    Bytes signature_key;
    PublicKey ca;
};

struct HostKey {
    // The blob's type name, e.g. "ssh-ed25519" or "ssh-rsa-cert-v01@openssh.com".
    std::string type;
    // The blob as the server sent it.
    Bytes blob;
    // The key that signs the exchange hash (for a certificate, the certified key).
    PublicKey key;
    std::optional<HostCertificate> certificate;
};

// Parses a host key or host certificate blob. A certificate must be a host
// certificate and carry a valid signature of its authority.
sys::Result<HostKey> parse_host_key(ByteView blob);

// Parses a plain (non-certificate) public key blob.
sys::Result<PublicKey> parse_public_key(ByteView blob);

// What a negotiated host-key algorithm asks of the key and its signature.
struct HostKeyAlgorithm {
    std::string_view blob_type;  // the host key's blob type name
    std::string_view signature;  // the algorithm named in the signature blob
};
// nullopt for a name this client does not implement. For example
// "rsa-sha2-256" -> {"ssh-rsa", "rsa-sha2-256"} and
// "rsa-sha2-256-cert-v01@openssh.com" -> {"ssh-rsa-cert-v01@openssh.com", "rsa-sha2-256"}.
std::optional<HostKeyAlgorithm> host_key_algorithm(std::string_view negotiated);

// Checks the server's signature blob, string(algorithm) + string(signature),
// over the exchange hash: the key's type must be the one the negotiated
// algorithm takes, and the algorithm in the blob must be its signature
// algorithm.
sys::Status verify_host_signature(const HostKey& key, std::string_view negotiated_algorithm, ByteView signature_blob,
                                  ByteView exchange_hash);

// Checks a signature blob made by `key` with `algorithm` over `data`.
sys::Status verify_signature(const PublicKey& key, std::string_view algorithm, ByteView signature_blob, ByteView data);

// The use-time checks of a host certificate, as OpenSSH makes them: valid at
// `now` (seconds since the epoch), `host` among the principals when there
// are any, and no critical options (none is defined for hosts).
sys::Status check_host_certificate(const HostCertificate& cert, std::string_view host, std::uint64_t now);

}  // namespace ssh
