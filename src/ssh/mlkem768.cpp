// ML-KEM-768 (FIPS 203): k = 3, eta1 = eta2 = 2, du = 10, dv = 4.
//
// Coefficients are kept fully reduced in [0, q). Reduction divides by q with
// a multiply and a shift rather than `%`, so the cost never depends on the
// value (a hardware divide may), and all polynomial data lives on the stack.
#include "ssh/mlkem768.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#ifdef QUOLL_CONSTANT_TIME_CHECK
#include <valgrind/memcheck.h>
#endif

namespace ssh::mlkem768 {

namespace {

constexpr std::uint32_t Q = 3329;
constexpr int K = 3;
constexpr int N = 256;
constexpr int DU = 10;
constexpr int DV = 4;
constexpr std::size_t kPolyBytes = 384;                  // 256 coefficients x 12 bits
constexpr std::size_t kVecBytes = K * kPolyBytes;        // 1152
constexpr std::size_t kUBytes = K * N * DU / 8;          // 960
constexpr std::size_t kVBytes = N * DV / 8;              // 128
constexpr std::size_t kPrfBytes = 64 * 2;                // eta = 2

static_assert(kVecBytes + 32 == kEncapsKeySize);
static_assert(kUBytes + kVBytes == kCiphertextSize);
static_assert(kVecBytes + kEncapsKeySize + 32 + 32 == kDecapsKeySize);

// The constant-time check (tests/constant_time) builds this file with
// QUOLL_CONSTANT_TIME_CHECK and runs it under memcheck with the secrets marked
// undefined, so that any branch or address that depends on them is reported.
// A value derived from a secret but published by the protocol is marked
// defined again here, where it is made; in the product this is nothing.
void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#ifdef QUOLL_CONSTANT_TIME_CHECK
    VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

// ---- arithmetic mod q -------------------------------------------------------

// floor(a / q) as (a * M) >> 40 with M = ceil(2^40 / q). With M * q = 2^40 + r,
// the result is exact whenever a * r < 2^40, which covers every a below 2^28;
// callers stay below 2 * q^2 < 2^25.
constexpr int kDivShift = 40;
constexpr std::uint64_t kDivMul = ((std::uint64_t{1} << kDivShift) + Q - 1) / Q;
static_assert((kDivMul * Q - (std::uint64_t{1} << kDivShift)) << 28 < (std::uint64_t{1} << kDivShift));

constexpr std::uint32_t div_q(std::uint32_t a) {
    return static_cast<std::uint32_t>((std::uint64_t{a} * kDivMul) >> kDivShift);
}
constexpr std::uint32_t mod_q(std::uint32_t a) { return a - div_q(a) * Q; }
constexpr std::uint32_t mul_q(std::uint32_t a, std::uint32_t b) { return mod_q(a * b); }

// Both inputs in [0, q); the sign of the intermediate picks the correction
// through a mask, not a branch.
constexpr std::uint16_t add_q(std::uint32_t a, std::uint32_t b) {
    std::int32_t r = static_cast<std::int32_t>(a + b) - static_cast<std::int32_t>(Q);
    r += (r >> 31) & static_cast<std::int32_t>(Q);
    return static_cast<std::uint16_t>(r);
}
constexpr std::uint16_t sub_q(std::uint32_t a, std::uint32_t b) {
    std::int32_t r = static_cast<std::int32_t>(a) - static_cast<std::int32_t>(b);
    r += (r >> 31) & static_cast<std::int32_t>(Q);
    return static_cast<std::uint16_t>(r);
}

constexpr std::uint32_t pow_q(std::uint32_t base, unsigned e) {
    std::uint32_t r = 1;
    for (; e != 0; --e) r = mul_q(r, base);
    return r;
}
constexpr unsigned bitrev7(unsigned i) {
    unsigned r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
    return r;
}

// zeta = 17 is a primitive 256th root of unity mod q.
struct Tables {
    std::uint16_t zeta[128];   // 17^bitrev7(i)
    std::uint16_t gamma[128];  // 17^(2 bitrev7(i) + 1), for the base-case products
};
constexpr Tables make_tables() {
    Tables t{};
    for (unsigned i = 0; i < 128; ++i) {
        t.zeta[i] = static_cast<std::uint16_t>(pow_q(17, bitrev7(i)));
        t.gamma[i] = static_cast<std::uint16_t>(pow_q(17, 2 * bitrev7(i) + 1));
    }
    return t;
}
constexpr Tables kTables = make_tables();
static_assert(kTables.zeta[1] == 1729 && kTables.gamma[0] == 17);

constexpr std::uint32_t kInv128 = 3303;  // 128^-1 mod q
static_assert(mul_q(kInv128, 128) == 1);

// Compress_d(x) = round(2^d x / q) mod 2^d; q is odd, so there are no ties.
template <int D>
constexpr std::uint16_t compress(std::uint32_t x) {
    return static_cast<std::uint16_t>(div_q((x << D) + (Q - 1) / 2) & ((1u << D) - 1));
}
// Decompress_d(y) = round(q y / 2^d).
template <int D>
constexpr std::uint16_t decompress(std::uint32_t y) {
    return static_cast<std::uint16_t>((y * Q + (1u << (D - 1))) >> D);
}

// The divide-free division must agree with a real one on every input it sees.
constexpr bool check_compress() {
    for (std::uint32_t x = 0; x < Q; ++x) {
        const auto round_div = [](std::uint32_t a) { return (2 * a + Q) / (2 * Q); };
        if (compress<1>(x) != (round_div(x << 1) & 1u)) return false;
        if (compress<DV>(x) != (round_div(x << DV) & 15u)) return false;
        if (compress<DU>(x) != (round_div(x << DU) & 1023u)) return false;
        if (mod_q(x * x) != x * x % Q || mod_q(x * (Q - 1) * 2) != x * (Q - 1) * 2 % Q) return false;
    }
    return true;
}
static_assert(check_compress());

// ---- polynomials ------------------------------------------------------------

struct Poly {
    std::uint16_t c[N];
};
using Vec = Poly[K];

void ntt(Poly& f) {
    unsigned i = 1;
    for (int len = 128; len >= 2; len /= 2) {
        for (int start = 0; start < N; start += 2 * len) {
            const std::uint32_t z = kTables.zeta[i++];
            for (int j = start; j < start + len; ++j) {
                const std::uint32_t t = mul_q(z, f.c[j + len]);
                f.c[j + len] = sub_q(f.c[j], t);
                f.c[j] = add_q(f.c[j], t);
            }
        }
    }
}

void inv_ntt(Poly& f) {
    unsigned i = 127;
    for (int len = 2; len <= 128; len *= 2) {
        for (int start = 0; start < N; start += 2 * len) {
            const std::uint32_t z = kTables.zeta[i--];
            for (int j = start; j < start + len; ++j) {
                const std::uint32_t t = f.c[j];
                f.c[j] = add_q(t, f.c[j + len]);
                f.c[j + len] = static_cast<std::uint16_t>(mul_q(z, sub_q(f.c[j + len], t)));
            }
        }
    }
    for (auto& x : f.c) x = static_cast<std::uint16_t>(mul_q(x, kInv128));
}

// r = sum of a[i] * b[i] in the NTT domain. Each term is below 2 q^2, and
// three of them stay below 2^28, so one reduction per coefficient suffices.
void inner_product(Poly& r, const Vec& a, const Vec& b) {
    for (int i = 0; i < N / 2; ++i) {
        const std::uint32_t g = kTables.gamma[i];
        std::uint32_t c0 = 0;
        std::uint32_t c1 = 0;
        for (int k = 0; k < K; ++k) {
            const std::uint32_t a0 = a[k].c[2 * i], a1 = a[k].c[2 * i + 1];
            const std::uint32_t b0 = b[k].c[2 * i], b1 = b[k].c[2 * i + 1];
            c0 += a0 * b0 + mul_q(a1, b1) * g;
            c1 += a0 * b1 + a1 * b0;
        }
        r.c[2 * i] = static_cast<std::uint16_t>(mod_q(c0));
        r.c[2 * i + 1] = static_cast<std::uint16_t>(mod_q(c1));
    }
}

void add_to(Poly& r, const Poly& a) {
    for (int i = 0; i < N; ++i) r.c[i] = add_q(r.c[i], a.c[i]);
}

// ByteEncode_d: d bits per coefficient, least significant bit first.
template <int D>
void encode(const Poly& f, std::uint8_t* out) {
    std::uint32_t acc = 0;
    int bits = 0;
    for (int i = 0; i < N; ++i) {
        acc |= std::uint32_t{f.c[i]} << bits;
        bits += D;
        while (bits >= 8) {
            *out++ = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

// ByteDecode_d without the mod-q step (callers reduce or check as needed).
template <int D>
void decode_raw(const std::uint8_t* in, Poly& f) {
    std::uint32_t acc = 0;
    int bits = 0;
    for (int i = 0; i < N; ++i) {
        while (bits < D) {
            acc |= std::uint32_t{*in++} << bits;
            bits += 8;
        }
        f.c[i] = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
        acc >>= D;
        bits -= D;
    }
}

void decode12(const std::uint8_t* in, Poly& f) {
    decode_raw<12>(in, f);
    for (auto& x : f.c) x = static_cast<std::uint16_t>(mod_q(x));
}

// SamplePolyCBD_2 from 128 bytes: each coefficient is (b0 + b1) - (b2 + b3)
// of four consecutive bits.
void sample_cbd2(const std::uint8_t* in, Poly& f) {
    for (int w = 0; w < N / 8; ++w) {
        const std::uint32_t t = std::uint32_t{in[4 * w]} | std::uint32_t{in[4 * w + 1]} << 8 | std::uint32_t{in[4 * w + 2]} << 16 |
            std::uint32_t{in[4 * w + 3]} << 24;
        const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
        for (int j = 0; j < 8; ++j) {
            const std::uint32_t a = (d >> (4 * j)) & 3u;
            const std::uint32_t b = (d >> (4 * j + 2)) & 3u;
            f.c[8 * w + j] = sub_q(a, b);
        }
    }
}

// ---- hashing ----------------------------------------------------------------

struct Digests {
    EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
    EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
    EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};
const Digests& digests() {
    static const Digests d;
    return d;
}

// One digest context reused for every hash of an operation. A failure (only
// possible when OpenSSL runs out of memory) is remembered and reported by ok().
class Hasher {
public:
    Hasher() : ctx_(EVP_MD_CTX_new()) {}
    ~Hasher() { EVP_MD_CTX_free(ctx_); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    bool ok() const { return ok_; }

    // H = SHA3-256, G = SHA3-512, J = SHAKE256 with 32 bytes, PRF = SHAKE256,
    // XOF = SHAKE128.
    void H(std::initializer_list<ByteView> in, std::uint8_t* out) { run(digests().sha3_256, in, out, 32, false); }
    void G(std::initializer_list<ByteView> in, std::uint8_t* out) { run(digests().sha3_512, in, out, 64, false); }
    void shake256(std::initializer_list<ByteView> in, std::uint8_t* out, std::size_t n) {
        run(digests().shake256, in, out, n, true);
    }
    void shake128(std::initializer_list<ByteView> in, std::uint8_t* out, std::size_t n) {
        run(digests().shake128, in, out, n, true);
    }

private:
    void run(const EVP_MD* md, std::initializer_list<ByteView> in, std::uint8_t* out, std::size_t n, bool xof) {
        bool good = ctx_ != nullptr && md != nullptr && EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
        for (ByteView part : in) good = good && EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
        if (xof) {
            good = good && EVP_DigestFinalXOF(ctx_, out, n) == 1;
        } else {
            unsigned int len = 0;
            good = good && EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == n;
        }
        if (!good) {
            std::memset(out, 0, n);
            ok_ = false;
        }
    }

    EVP_MD_CTX* ctx_;
    bool ok_ = true;
};

// SampleNTT from SHAKE128(rho || a || b). OpenSSL 3.0 cannot squeeze a XOF
// incrementally, so ask for three blocks at once: 336 candidates for 256
// slots, short about once in 120 entries; then start over with twice as
// many. A first read that covered every case would cost more on every
// entry and leave the longer read unreached by tests (CCTV's unlucky seed
// needs 582 bytes; the accumulated run needs it thousands of times).
void sample_ntt(Hasher& h, const std::uint8_t* rho, std::uint8_t a, std::uint8_t b, Poly& f) {
    const std::uint8_t ab[2] = {a, b};
    constexpr std::size_t kFirst = 3 * 168;
    std::uint8_t stack_buf[kFirst];
    std::vector<std::uint8_t> heap_buf;
    std::uint8_t* buf = stack_buf;
    std::size_t len = kFirst;
    for (;;) {
        h.shake128({ByteView(rho, 32), ByteView(ab, 2)}, buf, len);
        int j = 0;
        for (std::size_t pos = 0; pos + 3 <= len && j < N; pos += 3) {
            const std::uint32_t d1 = buf[pos] | (std::uint32_t{buf[pos + 1]} & 15u) << 8;
            const std::uint32_t d2 = buf[pos + 1] >> 4 | std::uint32_t{buf[pos + 2]} << 4;
            if (d1 < Q) f.c[j++] = static_cast<std::uint16_t>(d1);
            if (d2 < Q && j < N) f.c[j++] = static_cast<std::uint16_t>(d2);
        }
        if (j == N || !h.ok()) return;
        len *= 2;
        heap_buf.resize(len);
        buf = heap_buf.data();
    }
}

// Â, where Â[i][j] = SampleNTT(rho || j || i), or its transpose, so that
// products are always m[i][j] * v[j].
void sample_matrix(Hasher& h, const std::uint8_t* rho, bool transposed, Poly (&m)[K][K]) {
    for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j) {
            const auto ui = static_cast<std::uint8_t>(i), uj = static_cast<std::uint8_t>(j);
            if (transposed)
                sample_ntt(h, rho, ui, uj, m[i][j]);
            else
                sample_ntt(h, rho, uj, ui, m[i][j]);
        }
}

void sample_noise(Hasher& h, const std::uint8_t* seed, std::uint8_t counter, Poly& f) {
    Secret<std::array<std::uint8_t, kPrfBytes>> buf;
    h.shake256({ByteView(seed, 32), ByteView(&counter, 1)}, buf.data(), buf.size());
    sample_cbd2(buf.data(), f);
}

// ---- K-PKE ------------------------------------------------------------------

// K-PKE.Encrypt into ct. ek has passed the modulus check.
void pke_encrypt(Hasher& h, const std::uint8_t* ek, const std::uint8_t* m, const std::uint8_t* r, std::uint8_t* ct) {
    struct Scratch {
        Vec t, y, e1;
        Poly e2, mu, mu_bits, v;
        Poly at[K][K];
        Vec u;
    };
    Secret<Scratch> secret;
    Scratch& s = *secret;
    for (int i = 0; i < K; ++i) decode12(ek + i * kPolyBytes, s.t[i]);
    sample_matrix(h, ek + kVecBytes, true, s.at);

    std::uint8_t n = 0;
    for (auto& p : s.y) sample_noise(h, r, n++, p);
    for (auto& p : s.e1) sample_noise(h, r, n++, p);
    sample_noise(h, r, n++, s.e2);
    for (auto& p : s.y) ntt(p);

    for (int i = 0; i < K; ++i) {
        inner_product(s.u[i], s.at[i], s.y);
        inv_ntt(s.u[i]);
        add_to(s.u[i], s.e1[i]);
        for (auto& x : s.u[i].c) x = compress<DU>(x);
        encode<DU>(s.u[i], ct + i * (N * DU / 8));
    }

    decode_raw<1>(m, s.mu_bits);
    for (int i = 0; i < N; ++i) s.mu.c[i] = decompress<1>(s.mu_bits.c[i]);
    inner_product(s.v, s.t, s.y);
    inv_ntt(s.v);
    add_to(s.v, s.e2);
    add_to(s.v, s.mu);
    for (auto& x : s.v.c) x = compress<DV>(x);
    encode<DV>(s.v, ct + kUBytes);
}

// K-PKE.Decrypt of a ciphertext of the right length into the 32-byte m.
void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* ct, std::uint8_t* m) {
    struct Scratch {
        Vec u, s;
        Poly v, w;
    };
    Secret<Scratch> secret;
    Scratch& s = *secret;
    for (int i = 0; i < K; ++i) {
        decode_raw<DU>(ct + i * (N * DU / 8), s.u[i]);
        for (auto& x : s.u[i].c) x = decompress<DU>(x);
        ntt(s.u[i]);
        decode12(dk_pke + i * kPolyBytes, s.s[i]);
    }
    decode_raw<DV>(ct + kUBytes, s.v);
    for (auto& x : s.v.c) x = decompress<DV>(x);

    inner_product(s.w, s.s, s.u);
    inv_ntt(s.w);
    for (int i = 0; i < N; ++i) s.w.c[i] = compress<1>(sub_q(s.v.c[i], s.w.c[i]));
    encode<1>(s.w, m);
}

// The modulus check: every 12-bit value of ek's vector part is below q.
bool ek_in_range(const std::uint8_t* ek) {
    for (int i = 0; i < K; ++i) {
        Poly f;
        decode_raw<12>(ek + i * kPolyBytes, f);
        for (auto x : f.c)
            if (x >= Q) return false;
    }
    return true;
}

}  // namespace

bool keygen(std::span<const std::uint8_t, kSeedSize> seed, KeyPair& out) {
    Hasher h;
    struct Scratch {
        std::uint8_t rho_sigma[64];
        Vec s, e, t;
        Poly a[K][K];
    };
    Secret<Scratch> secret;
    Scratch& s = *secret;
    const std::uint8_t k = K;
    h.G({seed.first<32>(), ByteView(&k, 1)}, s.rho_sigma);
    const std::uint8_t* rho = s.rho_sigma;
    const std::uint8_t* sigma = s.rho_sigma + 32;
    // rho comes from the secret d but is public, the last 32 bytes of ek;
    // SampleNTT's rejection loop branches on the stream it seeds.
    declassify(rho, 32);

    sample_matrix(h, rho, false, s.a);
    std::uint8_t n = 0;
    for (auto& p : s.s) sample_noise(h, sigma, n++, p);
    for (auto& p : s.e) sample_noise(h, sigma, n++, p);
    for (int i = 0; i < K; ++i) {
        ntt(s.s[i]);
        ntt(s.e[i]);
    }
    for (int i = 0; i < K; ++i) {
        inner_product(s.t[i], s.a[i], s.s);
        add_to(s.t[i], s.e[i]);
    }

    // ek = t || rho;  dk = s || ek || H(ek) || z
    std::uint8_t* ek = out.ek.data();
    std::uint8_t* dk = out.dk.data();
    for (int i = 0; i < K; ++i) {
        encode<12>(s.t[i], ek + i * kPolyBytes);
        encode<12>(s.s[i], dk + i * kPolyBytes);
    }
    std::memcpy(ek + kVecBytes, rho, 32);
    std::memcpy(dk + kVecBytes, ek, kEncapsKeySize);
    h.H({ByteView(ek, kEncapsKeySize)}, dk + kVecBytes + kEncapsKeySize);
    std::memcpy(dk + kVecBytes + kEncapsKeySize + 32, seed.data() + 32, 32);
    return h.ok();
}

bool keygen(KeyPair& out) {
    Secret<std::array<std::uint8_t, kSeedSize>> seed;
    return RAND_bytes(seed.data(), static_cast<int>(seed.size())) == 1 &&
           keygen(std::span<const std::uint8_t, kSeedSize>(*seed), out);
}

bool encaps(ByteView ek, std::span<const std::uint8_t, kMessageSize> m, Ciphertext& ct, SharedSecret& ss) {
    if (ek.size() != kEncapsKeySize || !ek_in_range(ek.data())) return false;
    Hasher h;
    std::uint8_t hek[32];
    Secret<std::array<std::uint8_t, 64>> kr;  // K || r
    h.H({ek}, hek);
    h.G({m, ByteView(hek, 32)}, kr.data());
    Ciphertext c;
    pke_encrypt(h, ek.data(), m.data(), kr.data() + 32, c.data());
    const bool good = h.ok();
    if (good) {
        ct = c;
        std::memcpy(ss.data(), kr.data(), 32);
    }
    return good;
}

bool encaps(ByteView ek, Ciphertext& ct, SharedSecret& ss) {
    Secret<std::array<std::uint8_t, kMessageSize>> m;
    return RAND_bytes(m.data(), static_cast<int>(m.size())) == 1 &&
           encaps(ek, std::span<const std::uint8_t, kMessageSize>(*m), ct, ss);
}

bool decaps(const DecapsKey& dk, ByteView ct, SharedSecret& ss) {
    if (ct.size() != kCiphertextSize) return false;
    const std::uint8_t* dk_pke = dk.data();
    const std::uint8_t* ek = dk.data() + kVecBytes;
    const std::uint8_t* hek = ek + kEncapsKeySize;
    const std::uint8_t* z = hek + 32;

    Hasher h;
    struct Scratch {
        std::uint8_t check[32];
        std::uint8_t m[32];
        std::uint8_t kr[64];  // K' || r'
        std::uint8_t reject[32];
        Ciphertext c2;
    };
    Secret<Scratch> secret;
    Scratch& s = *secret;
    // The hash check on the key itself, for a key that was damaged in memory.
    h.H({ByteView(ek, kEncapsKeySize)}, s.check);
    if (CRYPTO_memcmp(s.check, hek, 32) != 0) return false;

    pke_decrypt(dk_pke, ct.data(), s.m);
    h.G({ByteView(s.m, 32), ByteView(hek, 32)}, s.kr);
    h.shake256({ByteView(z, 32), ct}, s.reject, 32);
    pke_encrypt(h, ek, s.m, s.kr + 32, s.c2.data());

    // Both secrets are always computed; a mask picks one.
    const auto diff = static_cast<std::uint32_t>(CRYPTO_memcmp(ct.data(), s.c2.data(), kCiphertextSize));
    const auto mask = static_cast<std::uint8_t>(0u - ((diff | (0u - diff)) >> 31));
    for (std::size_t i = 0; i < kSharedSecretSize; ++i)
        ss.data()[i] = static_cast<std::uint8_t>(s.kr[i] ^ (mask & (s.kr[i] ^ s.reject[i])));
    return h.ok();
}

}  // namespace ssh::mlkem768
