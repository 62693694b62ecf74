#pragma once
// The pieces of host-key parsing shared between the plain keys and the
// certificates that wrap them.
#include <string_view>

#include "ssh/host_key.hpp"

namespace ssh {

// Reads the fields of a `type` key ("ssh-rsa", ..., without "-cert-v01")
// from `r`; the result's blob is string(type) followed by those fields.
sys::Result<PublicKey> read_public_key_fields(std::string_view type, Reader& r);

// Parses a certificate blob of type `type` (already read from its start).
sys::Result<HostKey> parse_certificate(std::string_view type, ByteView blob);

}  // namespace ssh
