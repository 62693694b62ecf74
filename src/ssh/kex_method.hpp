#pragma once
// One key-exchange method (the client side of it). The driver owns the
// message flow and the exchange hash; a method only makes the client's
// ephemeral value, turns the server's value into the shared secret, and
// names the hash.
//
// Both values travel in a single string or mpint field of KEXDH_INIT /
// KEXDH_REPLY (or their ECDH/hybrid equivalents), and enter the exchange hash
// in the same encoding, so they are handled here as the field's content bytes.
#include <memory>
#include <string_view>

#include "ssh/secret.hpp"
#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

enum class HashAlg { Sha1, Sha256, Sha384, Sha512 };

class KexMethod {
public:
    virtual ~KexMethod() = default;

    // Content of the client's field (Q_C, e, or the hybrid init value);
    // empty when the key pair could not be made, and shared_secret then
    // fails with the reason.
    virtual const Bytes& client_value() const = 0;

    // From the content of the server's field (Q_S, f, or the hybrid reply),
    // the shared secret K, wire-encoded as it enters the exchange hash and
    // the key derivation (mpint, or string for the hybrid methods). Checks
    // the server's value (length, point on curve, range) and fails with a
    // message otherwise.
    virtual sys::Result<SecretBytes> shared_secret(ByteView server_value) = 0;

    virtual HashAlg hash() const = 0;
};

// The methods this client implements; nullptr for any other name.
std::unique_ptr<KexMethod> make_kex_method(std::string_view name);

}  // namespace ssh
