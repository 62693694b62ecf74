/*
 * Computes and checks the HMAC tag of each packet. A caller picks a spec by name with find_mac and
 * hands that same object to Mac::create, which keys one OpenSSL context. compute restarts the
 * context for every packet, and verify builds on compute. Both calls change the context, so one
 * Mac must not serve two threads at once.
 */
#include "ssh/mac.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace ssh {

namespace {

struct MacEntry {
    MacSpec spec;
    const char* digest;
};

constexpr std::array<MacEntry, 6> kMacs{{
    {{"hmac-sha2-256-etm@openssh.com", 32, 32, true}, "SHA256"},
    {{"hmac-sha2-512-etm@openssh.com", 64, 64, true}, "SHA512"},
    {{"hmac-sha2-256", 32, 32, false}, "SHA256"},
    {{"hmac-sha2-512", 64, 64, false}, "SHA512"},
    {{"hmac-sha1", 20, 20, false}, "SHA1"},
    {{"hmac-sha1-96", 20, 12, false}, "SHA1"},
}};

// The longest digest in kMacs, SHA512's 64 bytes; a longer one added there needs this raised.
constexpr std::size_t kMaxDigest = 64;

}  // namespace

const MacSpec* find_mac(std::string_view name) {
    for (const MacEntry& m : kMacs) {
        if (m.spec.name == name) return &m.spec;
    }
    return nullptr;
}

std::unique_ptr<Mac> Mac::create(const MacSpec& spec, ByteView key) {
    const MacEntry* entry = nullptr;
    for (const MacEntry& m : kMacs) {
        // Compared by address, so a copy of a table entry is refused. This also means the
        // reference Mac keeps points into static storage and cannot dangle.
        if (&m.spec == &spec) entry = &m;
    }
    if (!entry || key.size() != spec.key_len) return nullptr;
    detail::MacPtr hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!hmac) return nullptr;
    detail::MacCtxPtr ctx(EVP_MAC_CTX_new(hmac.get()));
    if (!ctx) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(entry->digest), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return nullptr;
    return std::unique_ptr<Mac>(new Mac(spec, std::move(ctx)));
}

bool Mac::compute(std::uint32_t seq, ByteView data, std::uint8_t* out) {
    std::uint8_t seq_bytes[4];
    put_u32(seq_bytes, seq);
    std::uint8_t full[kMaxDigest];
    std::size_t n = 0;
    // A null key keeps the one given at creation: no re-keying per packet.
    if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx_.get(), seq_bytes, 4) != 1 ||
        EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx_.get(), full, &n, sizeof full) != 1 || n < spec_.tag_len) {
        return false;
    }
    // The HMAC is produced in full and cut here: hmac-sha1-96 yields 20 bytes and sends the first
    // 12. On failure out is left untouched.
    std::copy_n(full, spec_.tag_len, out);
    return true;
}

bool Mac::verify(std::uint32_t seq, ByteView data, const std::uint8_t* tag) {
    std::uint8_t expected[kMaxDigest];
    if (!compute(seq, data, expected)) return false;
    return CRYPTO_memcmp(expected, tag, spec_.tag_len) == 0;
}

}  // namespace ssh
