#pragma once
// The NIST curves of SSH (RFC 5656): ECDSA keys and signatures, and ECDH key
// exchange. One row per curve, for every name it goes by.
#include <cstddef>
#include <string_view>

#include "ssh/kex_method.hpp"

namespace ssh {

struct NistCurve {
    std::string_view key_type;      // "ecdsa-sha2-nistp256": keys and signatures
    std::string_view identifier;    // "nistp256": the curve as named inside a key blob
    std::string_view kex;           // "ecdh-sha2-nistp256"
    std::string_view group;         // "P-256": OpenSSL's name
    std::string_view openssl_name;  // "prime256v1": the name a decoded key may give
    std::size_t field_bytes;        // of one coordinate
    HashAlg hash;                   // of the signatures and of the key exchange
};

// The curve whose `name_field` is `name`; nullptr for none. For example
// find_nist_curve(&NistCurve::identifier, "nistp384").
const NistCurve* find_nist_curve(std::string_view NistCurve::*name_field, std::string_view name);

}  // namespace ssh
