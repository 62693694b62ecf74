#pragma once
// The user's private key: read from a PEM-armoured file (PKCS #1, PKCS #8,
// SEC 1, the old DSA sequence or OpenSSH's own container, never encrypted)
// and used to sign the user-authentication request.
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

class PrivateKey {
public:
    // Takes ownership of `pkey`.
    PrivateKey(EVP_PKEY* pkey, std::string kind, Bytes public_blob);
    ~PrivateKey();
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;

    // "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256/384/521" or "ssh-dss".
    const std::string& kind() const { return kind_; }
    // The SSH public key blob (RFC 4253 section 6.6, RFC 5656, RFC 8709).
    const Bytes& public_blob() const { return public_blob_; }

    // A signature blob, string(algorithm) + string(signature). The algorithm
    // is the key's own kind, or for RSA one of "rsa-sha2-256",
    // "rsa-sha2-512" and "ssh-rsa".
    sys::Result<Bytes> sign(std::string_view algorithm, ByteView data) const;

private:
    EVP_PKEY* pkey_;
    std::string kind_;
    Bytes public_blob_;
};

sys::Result<std::shared_ptr<const PrivateKey>> parse_private_key(ByteView file_contents);

// The key from the body of an "OPENSSH PRIVATE KEY" block.
sys::Result<std::shared_ptr<const PrivateKey>> parse_openssh_private_key(ByteView container);

// Wraps a key that OpenSSL decoded: checks that it is of a kind that can
// sign here and works out its SSH name and public blob. Takes ownership of
// `pkey` on every path. DSA is only accepted when `allow_dsa` is set.
sys::Result<std::shared_ptr<const PrivateKey>> make_private_key(EVP_PKEY* pkey, bool allow_dsa);

}  // namespace ssh
