#pragma once
// PEM block extraction (RFC 7468, with the RFC 1421 headers that old
// encrypted keys carry) and base64, shared by the private-key and the
// known_hosts readers.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/secret.hpp"
#include "ssh/wire.hpp"

namespace ssh {

// Standard base64 with padding; white space is ignored. nullopt when the
// text is not valid base64.
std::optional<Bytes> base64_decode(std::string_view text);

struct PemBlock {
    std::string type;                            // "RSA PRIVATE KEY"
    std::map<std::string, std::string> headers;  // "Proc-Type" -> "4,ENCRYPTED"
    SecretBytes body;                            // the decoded DER or container
};

// The first complete block in the text; anything before it, and any
// broken block before it, is skipped. nullopt when there is none.
std::optional<PemBlock> first_pem_block(std::string_view text);

}  // namespace ssh
