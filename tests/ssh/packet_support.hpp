#pragma once
// Shared by the packet tests: every cipher and MAC combination this client
// can negotiate, and fresh random keys for one of them.
#include <openssl/rand.h>

#include <ostream>
#include <string>
#include <vector>

#include "ssh/cipher.hpp"
#include "ssh/mac.hpp"
#include "ssh/packet.hpp"

namespace ssh::test {

struct Suite {
    std::string cipher;
    std::string mac;  // empty for AEAD ciphers and "none"
};

// Readable test parameters in failure messages.
inline void PrintTo(const Suite& s, std::ostream* os) { *os << s.cipher << (s.mac.empty() ? "" : " + " + s.mac); }

inline std::vector<Suite> all_suites(bool with_none) {
    std::vector<Suite> out;
    if (with_none) out.push_back({"none", ""});
    for (const char* c : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
        out.push_back({c, ""});
    }
    for (const char* c : {"aes128-ctr", "aes192-ctr", "aes256-ctr"}) {
        for (const char* m : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
                              "hmac-sha2-512", "hmac-sha1", "hmac-sha1-96"}) {
            out.push_back({c, m});
        }
    }
    return out;
}

inline std::string suite_name(const Suite& s) {
    std::string n = s.cipher + (s.mac.empty() ? "" : "_" + s.mac);
    for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
}

inline Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    if (n) RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

inline DirectionKeys random_keys(const Suite& s) {
    const CipherSpec* c = find_cipher(s.cipher);
    const MacSpec* m = s.mac.empty() ? nullptr : find_mac(s.mac);
    return DirectionKeys{s.cipher, s.mac, random_bytes(c->iv_len), random_bytes(c->key_len),
                         random_bytes(m ? m->key_len : 0)};
}

// A payload whose bytes depend on its index, so a packet delivered out of
// turn shows.
inline Bytes make_payload(std::size_t size, std::size_t index) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + index * 7 + 1);
    return p;
}

}  // namespace ssh::test
