/*
 * Runs a post-quantum and a classical key agreement side by side and hashes both secrets into one
 * K. The constructor makes both key pairs and joins their public halves into the client value;
 * shared_secret splits the server's reply the same way, finishes each agreement with the matching
 * private key and fails if either does.
 */
#include "ssh/kex_mlkem768x25519.hpp"

#include <algorithm>
#include <string>

#include "ssh/digest.hpp"
#include "ssh/kex_shared_secret.hpp"
#include "ssh/mlkem768.hpp"

namespace ssh {

namespace {

constexpr std::size_t kClientSize = mlkem768::kEncapsKeySize + X25519::kSize;  // 1216
constexpr std::size_t kServerSize = mlkem768::kCiphertextSize + X25519::kSize;  // 1120

class MlKem768X25519Kex final : public KexMethod {
public:
    MlKem768X25519Kex() {
        Bytes value(kClientSize);
        // The X25519 half goes straight to its place at offset 1184. c_init_ is only filled once
        // both halves exist, so an empty one covers a failure of either.
        if (!mlkem768::keygen(mlkem_) || !x25519_.public_value(value.data() + mlkem768::kEncapsKeySize)) return;
        std::copy(mlkem_.ek.begin(), mlkem_.ek.end(), value.begin());
        c_init_ = std::move(value);
    }

    const Bytes& client_value() const override { return c_init_; }

    sys::Result<SecretBytes> shared_secret(ByteView s_reply) override {
        if (c_init_.empty()) return sys::Error("ssh: mlkem768x25519: cannot generate a key pair");
        if (s_reply.size() != kServerSize)
            return sys::Error("ssh: mlkem768x25519: server reply of " + std::to_string(s_reply.size()) +
                              " bytes, want " + std::to_string(kServerSize));
        // The exact size check above makes this split sound: bytes 0 to 1087 are the ciphertext,
        // 1088 to 1119 the X25519 key.
        const ByteView ct = s_reply.first(mlkem768::kCiphertextSize);
        const ByteView peer_pub = s_reply.subspan(mlkem768::kCiphertextSize);

        auto classic =
            x25519_.agree(peer_pub, {"ssh: mlkem768x25519: invalid server X25519 public key",
                                     "ssh: mlkem768x25519: X25519 key agreement failed",
                                     "ssh: mlkem768x25519: server X25519 public key gives an all-zero secret"});
        if (!classic) return classic;

        mlkem768::SharedSecret pq;
        if (!mlkem768::decaps(mlkem_.dk, ct, pq))
            return sys::Error("ssh: mlkem768x25519: ML-KEM decapsulation failed");

        const SecretBytes hashed = digest(HashAlg::Sha256, {pq.view(), classic->view()});
        SecretBytes k(Bytes{});
        // A length of 4 bytes plus the 32-byte digest makes 36; reserving it first keeps the write
        // from reallocating and leaving a copy of K in freed memory.
        k->reserve(4 + hashed.size());
        Writer(*k).string(hashed.view());
        return k;
    }

    HashAlg hash() const override { return HashAlg::Sha256; }

private:
    X25519 x25519_;
    mlkem768::KeyPair mlkem_;
    Bytes c_init_;
};

}  // namespace

std::unique_ptr<KexMethod> make_mlkem768x25519_kex() { return std::make_unique<MlKem768X25519Kex>(); }

}  // namespace ssh
