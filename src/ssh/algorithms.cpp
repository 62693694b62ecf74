/*
 * Builds this client's KEXINIT offer, converts KEXINIT messages to and from wire bytes, and
 * settles on one name per category from two offers. The encoder and the decoder walk the same
 * table of member pointers, so the wire order of the name-lists is written down once. Negotiation
 * walks a second table whose MAC rows point back at the cipher of their direction, so the cipher
 * rows have to come first. No state is kept between calls.
 */
#include "ssh/algorithms.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "ssh/cipher.hpp"
#include "ssh/messages.hpp"

namespace ssh {
namespace {

// Order is preference here and in the lists below: find_common takes the first name the server
// also lists. A server offering ecdh-sha2-nistp256 before curve25519-sha256 still gets
// curve25519-sha256.
const std::vector<std::string> kKex = {
    "mlkem768x25519-sha256", "curve25519-sha256",  "curve25519-sha256@libssh.org",  "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",    "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
};

// Certificate forms come before the plain ones, so a server that has both is asked for its
// certificate.
const std::vector<std::string> kHostKey = {
    "rsa-sha2-256-cert-v01@openssh.com",
    "rsa-sha2-512-cert-v01@openssh.com",
    "ssh-rsa-cert-v01@openssh.com",
    "ssh-dss-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "ssh-ed25519-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "rsa-sha2-256",
    "rsa-sha2-512",
    "ssh-rsa",
    "ssh-dss",
    "ssh-ed25519",
};

// Each name needs a row in the table behind find_cipher; without one, is_aead would treat the
// cipher as needing a MAC.
const std::vector<std::string> kCiphers = {
    "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
    "aes128-ctr",             "aes192-ctr",             "aes256-ctr",
};

const std::vector<std::string> kMacs = {
    "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512",
    "hmac-sha1",                     "hmac-sha1-96",
};

// A server that does not list "none" fails the negotiation.
const std::vector<std::string> kCompression = {"none"};

// The ten name-lists of a KEXINIT, in their order on the wire.
constexpr std::vector<std::string> KexInit::*kNameLists[] = {
    &KexInit::kex,         &KexInit::host_key,         &KexInit::cipher_ctos,      &KexInit::cipher_stoc,
    &KexInit::mac_ctos,    &KexInit::mac_stoc,         &KexInit::compression_ctos, &KexInit::compression_stoc,
    &KexInit::language_ctos, &KexInit::language_stoc,
};

// An unknown name counts as not AEAD, so a MAC is still demanded for it.
bool is_aead(const std::string& cipher) {
    const CipherSpec* spec = find_cipher(cipher);
    return spec != nullptr && spec->aead;
}

std::string bracketed(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ' ';
        out += names[i];
    }
    return out + "]";
}

// The first of our algorithms that the server also offers.
sys::Result<std::string> find_common(const char* what, const std::vector<std::string>& ours,
                                     const std::vector<std::string>& theirs) {
    // The outer loop runs over our list, which is why the server's own order has no influence.
    for (const auto& name : ours)
        if (std::find(theirs.begin(), theirs.end(), name) != theirs.end()) return name;
    return sys::Error(std::string("ssh: no common algorithm for ") + what + "; we offered: " + bracketed(ours) +
                      ", peer offered: " + bracketed(theirs));
}

// One negotiated list: what it is called in errors, where it is in both
// KEXINITs and in the result.
struct Choice {
    const char* what;
    // One member pointer serves both sides, since client and server offers are the same struct.
    std::vector<std::string> KexInit::*offered;
    std::string Negotiated::*chosen;
    // A MAC is chosen only when this direction's cipher is not AEAD.
    std::string Negotiated::*cipher = nullptr;
};

// In the order of the KEXINIT fields; the first without a common name is
// the one reported.
constexpr Choice kChoices[] = {
    {"key exchange", &KexInit::kex, &Negotiated::kex},
    {"host key", &KexInit::host_key, &Negotiated::host_key},
    {"client to server cipher", &KexInit::cipher_ctos, &Negotiated::cipher_ctos},
    {"server to client cipher", &KexInit::cipher_stoc, &Negotiated::cipher_stoc},
    {"client to server MAC", &KexInit::mac_ctos, &Negotiated::mac_ctos, &Negotiated::cipher_ctos},
    {"server to client MAC", &KexInit::mac_stoc, &Negotiated::mac_stoc, &Negotiated::cipher_stoc},
    {"client to server compression", &KexInit::compression_ctos, &Negotiated::compression_ctos},
    {"server to client compression", &KexInit::compression_stoc, &Negotiated::compression_stoc},
};

}  // namespace

KexInit client_kexinit(bool first_exchange) {
    KexInit init;
    init.kex = kKex;
    // These are markers, not key exchange methods. Added last, they are tried only after each real
    // method has failed to match.
    if (first_exchange) {
        init.kex.push_back(kExtInfoClient);
        init.kex.push_back(kStrictKexClient);
    }
    init.host_key = kHostKey;
    init.cipher_ctos = init.cipher_stoc = kCiphers;
    init.mac_ctos = init.mac_stoc = kMacs;
    init.compression_ctos = init.compression_stoc = kCompression;
    return init;
}

// The exchange hash covers this payload, so the caller has to keep the returned bytes: encoding
// the same init again draws another cookie.
Bytes encode_kexinit(const KexInit& init) {
    Writer w;
    w.byte(msg::kKexInit);
    std::uint8_t cookie[16];
    RAND_bytes(cookie, sizeof cookie);
    w.raw(cookie);
    for (auto list : kNameLists) w.name_list(init.*list);
    w.boolean(init.first_kex_follows);
    // The reserved field, zero by RFC 4253.
    w.u32(0);
    return w.take();
}

sys::Result<KexInit> decode_kexinit(ByteView payload) {
    Reader r(payload);
    KexInit init;
    if (r.byte() != msg::kKexInit) return sys::Error("ssh: not a KEXINIT message");
    // Skips the cookie, which KexInit has no field for.
    r.raw(16);
    for (auto list : kNameLists) init.*list = r.name_list();
    init.first_kex_follows = r.boolean();
    r.u32();  // reserved
    // One check covers all the reads above; a message cut short ends here.
    if (!r.ok()) return sys::Error("ssh: malformed KEXINIT message");
    return init;
}

sys::Result<Negotiated> negotiate(const KexInit& client, const KexInit& server) {
    Negotiated n;
    for (const Choice& choice : kChoices) {
        if (choice.cipher && is_aead(n.*choice.cipher)) continue;
        auto name = find_common(choice.what, client.*choice.offered, server.*choice.offered);
        if (!name) return name.error();
        n.*choice.chosen = std::move(*name);
    }
    return n;
}

}  // namespace ssh
