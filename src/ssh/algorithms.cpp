#include "ssh/algorithms.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "ssh/cipher.hpp"
#include "ssh/messages.hpp"

namespace ssh {
namespace {

const std::vector<std::string> kKex = {
    "mlkem768x25519-sha256", "curve25519-sha256",  "curve25519-sha256@libssh.org",  "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",    "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
};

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

const std::vector<std::string> kCiphers = {
    "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
    "aes128-ctr",             "aes192-ctr",             "aes256-ctr",
};

const std::vector<std::string> kMacs = {
    "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512",
    "hmac-sha1",                     "hmac-sha1-96",
};

const std::vector<std::string> kCompression = {"none"};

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
bool find_common(const char* what, const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
                 std::string& chosen, std::optional<sys::Error>& error) {
    if (error) return false;
    for (const auto& name : ours) {
        if (std::find(theirs.begin(), theirs.end(), name) != theirs.end()) {
            chosen = name;
            return true;
        }
    }
    error = sys::Error(std::string("ssh: no common algorithm for ") + what + "; we offered: " + bracketed(ours) +
                       ", peer offered: " + bracketed(theirs));
    return false;
}

}  // namespace

KexInit client_kexinit(bool first_exchange) {
    KexInit init;
    init.kex = kKex;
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

Bytes encode_kexinit(const KexInit& init) {
    Writer w;
    w.byte(msg::kKexInit);
    std::uint8_t cookie[16];
    RAND_bytes(cookie, sizeof cookie);
    w.raw(cookie);
    for (const auto* list : {&init.kex, &init.host_key, &init.cipher_ctos, &init.cipher_stoc, &init.mac_ctos,
                             &init.mac_stoc, &init.compression_ctos, &init.compression_stoc, &init.language_ctos,
                             &init.language_stoc})
        w.name_list(*list);
    w.boolean(init.first_kex_follows);
    w.u32(0);
    return w.take();
}

sys::Result<KexInit> decode_kexinit(ByteView payload) {
    Reader r(payload);
    KexInit init;
    if (r.byte() != msg::kKexInit) return sys::Error("ssh: not a KEXINIT message");
    r.raw(16);
    for (auto* list : {&init.kex, &init.host_key, &init.cipher_ctos, &init.cipher_stoc, &init.mac_ctos,
                       &init.mac_stoc, &init.compression_ctos, &init.compression_stoc, &init.language_ctos,
                       &init.language_stoc})
        *list = r.name_list();
    init.first_kex_follows = r.boolean();
    r.u32();  // reserved
    if (!r.ok()) return sys::Error("ssh: malformed KEXINIT message");
    return init;
}

sys::Result<Negotiated> negotiate(const KexInit& client, const KexInit& server) {
    Negotiated n;
    std::optional<sys::Error> err;
    find_common("key exchange", client.kex, server.kex, n.kex, err);
    find_common("host key", client.host_key, server.host_key, n.host_key, err);
    find_common("client to server cipher", client.cipher_ctos, server.cipher_ctos, n.cipher_ctos, err);
    find_common("server to client cipher", client.cipher_stoc, server.cipher_stoc, n.cipher_stoc, err);
    if (!err && !is_aead(n.cipher_ctos)) find_common("client to server MAC", client.mac_ctos, server.mac_ctos, n.mac_ctos, err);
    if (!err && !is_aead(n.cipher_stoc)) find_common("server to client MAC", client.mac_stoc, server.mac_stoc, n.mac_stoc, err);
    find_common("client to server compression", client.compression_ctos, server.compression_ctos, n.compression_ctos,
                err);
    find_common("server to client compression", client.compression_stoc, server.compression_stoc, n.compression_stoc,
                err);
    if (err) return *err;
    return n;
}

}  // namespace ssh
