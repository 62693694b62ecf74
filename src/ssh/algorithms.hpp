#pragma once
// The algorithm lists this client offers, the KEXINIT message, and the
// negotiation of RFC 4253 section 7.1.
#include <string>
#include <vector>

#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

struct KexInit {
    std::vector<std::string> kex;
    std::vector<std::string> host_key;
    std::vector<std::string> cipher_ctos, cipher_stoc;
    std::vector<std::string> mac_ctos, mac_stoc;
    std::vector<std::string> compression_ctos, compression_stoc;
    std::vector<std::string> language_ctos, language_stoc;
    bool first_kex_follows = false;
};

struct Negotiated {
    std::string kex;
    std::string host_key;
    std::string cipher_ctos, cipher_stoc;
    std::string mac_ctos, mac_stoc;  // empty for AEAD ciphers
    std::string compression_ctos, compression_stoc;
};

// What this client offers; the extension markers are added to the key
// exchange list of the first key exchange only.
KexInit client_kexinit(bool first_exchange);

// The KEXINIT payload with a fresh random cookie.
Bytes encode_kexinit(const KexInit& init);
sys::Result<KexInit> decode_kexinit(ByteView payload);

sys::Result<Negotiated> negotiate(const KexInit& client, const KexInit& server);

inline constexpr const char* kExtInfoClient = "ext-info-c";
inline constexpr const char* kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr const char* kStrictKexServer = "kex-strict-s-v00@openssh.com";

}  // namespace ssh
