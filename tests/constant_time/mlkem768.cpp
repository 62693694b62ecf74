// The constant-time check of ML-KEM-768, run under valgrind's memcheck (see
// CMakeLists.txt here). Every secret input is marked undefined, so memcheck
// reports each conditional jump and each memory address that depends on a
// secret: the timing leaks a branch or a table lookup would make. What the
// protocol publishes is marked defined again at the point it is published
// (rho, inside key generation, by the hook in src/ssh/mlkem768.cpp).
//
// Outside valgrind the marks do nothing and this is a plain round trip.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>

#include "ssh/mlkem768.hpp"

namespace mk = ssh::mlkem768;

namespace {

void secret(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void published(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

// dk = s || ek || H(ek) || z: s and z are secret; ek and its hash are not.
constexpr std::size_t kDkPublicStart = mk::kDecapsKeySize - mk::kEncapsKeySize - 64;
constexpr std::size_t kDkPublicSize = mk::kEncapsKeySize + 32;

int fail(const char* what) {
    std::fprintf(stderr, "mlkem768_constant_time: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    // Fixed values: memcheck follows which bits are secret, not what they are.
    std::array<std::uint8_t, mk::kSeedSize> seed{};  // d || z
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::array<std::uint8_t, mk::kMessageSize> m{};
    m.fill(0xa5);
    secret(seed.data(), seed.size());
    secret(m.data(), m.size());

    mk::KeyPair kp;
    if (!mk::keygen(seed, kp)) return fail("keygen failed");
    // ek goes to the server in the clear, and dk holds a copy of it.
    published(kp.ek.data(), kp.ek.size());
    published(kp.dk.data() + kDkPublicStart, kDkPublicSize);

    mk::Ciphertext ct;
    mk::SharedSecret sent;
    if (!mk::encaps(kp.ek, m, ct, sent)) return fail("encaps failed");
    // The ciphertext comes back from the server in the clear.
    published(ct.data(), ct.size());

    mk::SharedSecret got;
    if (!mk::decaps(kp.dk, ct, got)) return fail("decaps of the genuine ciphertext failed");
    mk::Ciphertext forged = ct;
    forged[100] ^= 0x04;
    mk::SharedSecret rejected;
    if (!mk::decaps(kp.dk, forged, rejected)) return fail("decaps of the forged ciphertext failed");

    // Published only for this check of the results, which branches on them.
    published(sent.data(), sent.size());
    published(got.data(), got.size());
    published(rejected.data(), rejected.size());
    if (*got != *sent) return fail("decaps disagrees with encaps");
    if (*rejected == *sent) return fail("a forged ciphertext gave the genuine secret");
    std::puts("mlkem768_constant_time: keygen, encaps, decaps (genuine and forged) done");
    return 0;
}
