#include "ssh/kex_mlkem768x25519.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "ssh/digest.hpp"
#include "ssh/kex_derive.hpp"
#include "ssh/mlkem768.hpp"
#include "ssh/openssl_ptr.hpp"

namespace ssh {

namespace {

constexpr std::size_t kX25519Size = 32;
constexpr std::size_t kClientSize = mlkem768::kEncapsKeySize + kX25519Size;  // 1216
constexpr std::size_t kServerSize = mlkem768::kCiphertextSize + kX25519Size;  // 1120

class MlKem768X25519Kex final : public KexMethod {
public:
    MlKem768X25519Kex() : x25519_(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")) {
        Bytes value(kClientSize);
        std::size_t len = kX25519Size;
        if (!x25519_ || !mlkem768::keygen(mlkem_) ||
            EVP_PKEY_get_raw_public_key(x25519_.get(), value.data() + mlkem768::kEncapsKeySize, &len) != 1 ||
            len != kX25519Size)
            return;
        std::copy(mlkem_.ek.begin(), mlkem_.ek.end(), value.begin());
        c_init_ = std::move(value);
    }

    const Bytes& client_value() const override { return c_init_; }

    sys::Result<SecretBytes> shared_secret(ByteView s_reply) override {
        if (c_init_.empty()) return sys::Error("ssh: mlkem768x25519: cannot generate a key pair");
        if (s_reply.size() != kServerSize)
            return sys::Error("ssh: mlkem768x25519: server reply of " + std::to_string(s_reply.size()) +
                              " bytes, want " + std::to_string(kServerSize));
        const ByteView ct = s_reply.first(mlkem768::kCiphertextSize);
        const ByteView peer_pub = s_reply.subspan(mlkem768::kCiphertextSize);

        ossl::Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
        if (!peer) return sys::Error("ssh: mlkem768x25519: invalid server X25519 public key");
        auto classic = derive_shared(x25519_.get(), peer.get(), "ssh: mlkem768x25519: X25519 key agreement failed");
        if (!classic) return classic.error();
        // A low-order server point gives an all-zero secret (RFC 7748 section 6.1).
        std::uint8_t any = 0;
        for (auto b : classic->view()) any |= b;
        if (any == 0 || classic->size() != kX25519Size)
            return sys::Error("ssh: mlkem768x25519: server X25519 public key gives an all-zero secret");

        mlkem768::SharedSecret pq;
        if (!mlkem768::decaps(mlkem_.dk, ct, pq))
            return sys::Error("ssh: mlkem768x25519: ML-KEM decapsulation failed");

        const SecretBytes hashed = digest(HashAlg::Sha256, {pq.view(), classic->view()});
        SecretBytes k(Bytes{});
        k->reserve(4 + hashed.size());
        Writer(*k).string(hashed.view());
        return k;
    }

    HashAlg hash() const override { return HashAlg::Sha256; }

private:
    ossl::Pkey x25519_;
    mlkem768::KeyPair mlkem_;
    Bytes c_init_;
};

}  // namespace

std::unique_ptr<KexMethod> make_mlkem768x25519_kex() { return std::make_unique<MlKem768X25519Kex>(); }

}  // namespace ssh
