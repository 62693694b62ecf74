#include "ssh/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "ssh/openssl_ptr.hpp"

namespace ssh {

const char* digest_name(HashAlg alg) {
    switch (alg) {
        case HashAlg::Sha1: return "SHA1";
        case HashAlg::Sha256: return "SHA256";
        case HashAlg::Sha384: return "SHA384";
        case HashAlg::Sha512: return "SHA512";
    }
    return "SHA256";
}

std::optional<HashAlg> rsa_signature_hash(std::string_view algorithm) {
    if (algorithm == "rsa-sha2-256") return HashAlg::Sha256;
    if (algorithm == "rsa-sha2-512") return HashAlg::Sha512;
    if (algorithm == "ssh-rsa") return HashAlg::Sha1;
    return std::nullopt;
}

namespace {

// Fetching goes through the provider's name lookup and locks: do it once.
struct FetchedDigests {
    EVP_MD* md[4];
    FetchedDigests() {
        for (int i = 0; i < 4; ++i) {
            md[i] = EVP_MD_fetch(nullptr, digest_name(static_cast<HashAlg>(i)), nullptr);
            // Without these digests nothing of SSH can work; no recovery.
            if (!md[i]) std::abort();
        }
    }
    ~FetchedDigests() {
        for (EVP_MD* m : md) EVP_MD_free(m);
    }
};

}  // namespace

const EVP_MD* digest_md(HashAlg alg) {
    static const FetchedDigests fetched;
    return fetched.md[static_cast<int>(alg)];
}

std::size_t digest_size(HashAlg alg) {
    switch (alg) {
        case HashAlg::Sha1: return 20;
        case HashAlg::Sha256: return 32;
        case HashAlg::Sha384: return 48;
        case HashAlg::Sha512: return 64;
    }
    return 0;
}

Bytes digest(HashAlg alg, std::initializer_list<ByteView> parts) {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    Bytes out(digest_size(alg));
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), digest_md(alg), nullptr) == 1;
    for (ByteView p : parts)
        ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
    // Only an allocation failure gets here; hashing has no other way to fail.
    if (!ok || len != out.size()) std::abort();
    return out;
}

}  // namespace ssh
