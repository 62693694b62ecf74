// ML-KEM-768 against known answers from an independent implementation
// (data/mlkem768, made by generate.mjs there) and the community's vectors
// (data/mlkem768/cctv, from C2SP CCTV), plus the input checks.
#include "ssh/mlkem768.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ssh/openssl_ptr.hpp"

namespace mk = ssh::mlkem768;

namespace {

using Fields = std::map<std::string, std::string>;

// "key = value" lines of a file under data/mlkem768; a key already in the
// record being read starts the next record.
std::vector<Fields> load_records(const std::string& name) {
    std::ifstream in(std::string(QUOLL_TEST_DATA) + "/mlkem768/" + name);
    std::vector<Fields> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        if (out.empty() || out.back().count(key) != 0) out.emplace_back();
        out.back()[key] = line.substr(eq + 3);
    }
    return out;
}

// The records of a file that must hold `count` of them; none when it does
// not (the test has failed then).
std::vector<Fields> records(const std::string& name, std::size_t count) {
    auto out = load_records(name);
    if (out.size() != count) {
        ADD_FAILURE() << name << " missing or malformed: " << out.size() << " records, not " << count;
        out.clear();
    }
    return out;
}

std::string hex(ssh::ByteView b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

ssh::Bytes unhex(const std::string& s) {
    ssh::Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const ssh::Bytes& b) {
    EXPECT_EQ(b.size(), N);
    return std::span<const std::uint8_t, N>(b.data(), N);
}

// Key generation from v["seed"] (d || z) and encapsulation of v["m"] give
// the ek, dk, ct and ss of the record, and decapsulation gives ss back.
void expect_known_answer(const Fields& v, mk::KeyPair& kp, mk::Ciphertext& ct) {
    const auto seed = unhex(v.at("seed"));
    const auto m = unhex(v.at("m"));
    ASSERT_TRUE(mk::keygen(fixed<mk::kSeedSize>(seed), kp));
    EXPECT_EQ(hex(kp.ek), v.at("ek"));
    EXPECT_EQ(hex(kp.dk.view()), v.at("dk"));

    mk::SharedSecret ss;
    ASSERT_TRUE(mk::encaps(kp.ek, fixed<mk::kMessageSize>(m), ct, ss));
    EXPECT_EQ(hex(ct), v.at("ct"));
    EXPECT_EQ(hex(ss.view()), v.at("ss"));

    mk::SharedSecret back;
    ASSERT_TRUE(mk::decaps(kp.dk, ct, back));
    EXPECT_EQ(hex(back.view()), v.at("ss"));
}

TEST(MlKem768, ReproducesKnownAnswers) {
    for (const auto& v : records("vectors.txt", 3)) {
        SCOPED_TRACE("count = " + v.at("count"));
        mk::KeyPair kp;
        mk::Ciphertext ct;
        ASSERT_NO_FATAL_FAILURE(expect_known_answer(v, kp, ct));

        // A tampered ciphertext is not refused: it gives the rejection secret.
        ssh::Bytes bad(ct.begin(), ct.end());
        bad.at(std::stoul(v.at("reject_index"))) ^= static_cast<std::uint8_t>(std::stoul(v.at("reject_xor")));
        mk::SharedSecret rejected;
        ASSERT_TRUE(mk::decaps(kp.dk, bad, rejected));
        EXPECT_EQ(hex(rejected.view()), v.at("reject_ss"));
    }
}

// The rest of the community's vectors (C2SP CCTV, data/mlkem768/cctv).

// A seed whose first matrix entry takes 582 bytes of SHAKE-128 to sample,
// more than SampleNTT reads at first: the longer read must give the same key.
TEST(MlKem768, UnluckySamplingVector) {
    for (const auto& v : records("cctv/unluckysample.txt", 1)) {
        mk::KeyPair kp;
        mk::Ciphertext ct;
        expect_known_answer({{"seed", v.at("d") + v.at("z")}, {"m", v.at("m")}, {"ek", v.at("ek")},
                             {"dk", v.at("dk")}, {"ct", v.at("c")}, {"ss", v.at("K")}},
                            kp, ct);
    }
}

// A forged ciphertext whose re-encryption matches it up to a zero byte: a
// compare that stops there (strcmp) would take it for genuine. It must give
// the implicit-rejection secret.
TEST(MlKem768, StrcmpVectorIsRejected) {
    for (const auto& v : records("cctv/strcmp.txt", 1)) {
        const auto dk_bytes = unhex(v.at("dk"));
        ASSERT_EQ(dk_bytes.size(), mk::kDecapsKeySize);
        mk::DecapsKey dk;
        std::copy(dk_bytes.begin(), dk_bytes.end(), dk.begin());
        mk::SharedSecret ss;
        ASSERT_TRUE(mk::decaps(dk, unhex(v.at("c")), ss));
        EXPECT_EQ(hex(ss.view()), v.at("K"));
    }
}

// The accumulated pq-crystals run: `tests` rounds, each drawing d, z, m and a
// random ciphertext from one SHAKE-128 stream of the empty string, and
// feeding ek, dk, ct, the shared secret and the secret the random ciphertext
// decapsulates to into a second SHAKE-128. Its first 32 bytes, in hex.
std::string accumulated_hash(std::size_t tests) {
    constexpr std::size_t kDraw = mk::kSeedSize + mk::kMessageSize + mk::kCiphertextSize;
    EVP_MD* shake = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
    ssh::ossl::MdCtx in(EVP_MD_CTX_new());
    ssh::ossl::MdCtx out(EVP_MD_CTX_new());
    // OpenSSL 3.0 squeezes a XOF only once: the whole input stream at once.
    ssh::Bytes stream(tests * kDraw);
    const bool ready = shake && in && out && EVP_DigestInit_ex2(in.get(), shake, nullptr) == 1 &&
                       EVP_DigestFinalXOF(in.get(), stream.data(), stream.size()) == 1 &&
                       EVP_DigestInit_ex2(out.get(), shake, nullptr) == 1;
    EVP_MD_free(shake);
    if (!ready) {
        ADD_FAILURE() << "SHAKE128 unavailable";
        return {};
    }
    auto absorb = [&out](ssh::ByteView b) { EVP_DigestUpdate(out.get(), b.data(), b.size()); };
    for (std::size_t i = 0; i < tests; ++i) {
        const std::uint8_t* draw = stream.data() + i * kDraw;
        mk::KeyPair kp;
        mk::Ciphertext ct;
        mk::SharedSecret ss, back, rejected;
        const std::span<const std::uint8_t, mk::kSeedSize> seed(draw, mk::kSeedSize);
        const std::span<const std::uint8_t, mk::kMessageSize> m(draw + mk::kSeedSize, mk::kMessageSize);
        const ssh::ByteView random_ct(draw + mk::kSeedSize + mk::kMessageSize, mk::kCiphertextSize);
        const bool ok = mk::keygen(seed, kp) && mk::encaps(kp.ek, m, ct, ss) && mk::decaps(kp.dk, ct, back) &&
                        mk::decaps(kp.dk, random_ct, rejected);
        if (!ok || *back != *ss) {
            ADD_FAILURE() << "test " << i << (ok ? ": decapsulation disagrees with encapsulation" : ": an operation failed");
            return {};
        }
        absorb(kp.ek);
        absorb(kp.dk.view());
        absorb(ct);
        absorb(ss.view());
        absorb(rejected.view());
    }
    std::uint8_t hash[32];
    if (EVP_DigestFinalXOF(out.get(), hash, sizeof hash) != 1) return {};
    return hex(hash);
}

// The hashes CCTV publishes for ML-KEM-768 as FIPS 203 has it.
TEST(MlKem768, AccumulatedTenThousandTests) {
    EXPECT_EQ(accumulated_hash(10'000), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

// Minutes of work and a 1.2 GB input stream: only when asked for.
TEST(MlKem768, AccumulatedMillionTests) {
    if (std::getenv("QUOLL_MLKEM_MILLION") == nullptr) GTEST_SKIP() << "set QUOLL_MLKEM_MILLION=1 to run";
    EXPECT_EQ(accumulated_hash(1'000'000), "3b108396a277f2952ff3243a985c9709bcb95788c39b7b36a2c4e19d1a41e51e");
}

TEST(MlKem768, RandomKeysRoundTrip) {
    // Many fresh keys and messages, so that rounding near the decryption
    // threshold and SampleNTT's longer read get exercised.
    for (int i = 0; i < 200; ++i) {
        mk::KeyPair kp;
        ASSERT_TRUE(mk::keygen(kp));
        mk::Ciphertext ct;
        mk::SharedSecret sent, got;
        ASSERT_TRUE(mk::encaps(kp.ek, ct, sent));
        ASSERT_TRUE(mk::decaps(kp.dk, ct, got));
        ASSERT_EQ(hex(sent.view()), hex(got.view())) << "iteration " << i;
    }
}

TEST(MlKem768, RefusesMalformedEncapsulationKeys) {
    mk::KeyPair kp;
    ASSERT_TRUE(mk::keygen(kp));
    const ssh::Bytes good(kp.ek.begin(), kp.ek.end());

    // Coefficients are 12-bit little-endian pairs: byte 0 and the low nibble
    // of byte 1 hold the first, the high nibble of byte 1 and byte 2 the second.
    auto with_first = [&](std::uint16_t value) {
        ssh::Bytes ek = good;
        ek[0] = static_cast<std::uint8_t>(value);
        ek[1] = static_cast<std::uint8_t>((ek[1] & 0xf0) | (value >> 8));
        return ek;
    };
    auto with_last = [&](std::uint16_t value) {  // last coefficient of the third polynomial
        ssh::Bytes ek = good;
        ek[1150] = static_cast<std::uint8_t>((ek[1150] & 0x0f) | ((value & 15) << 4));
        ek[1151] = static_cast<std::uint8_t>(value >> 4);
        return ek;
    };
    struct Case {
        const char* name;
        ssh::Bytes ek;
        bool accepted;
    };
    const Case cases[] = {
        {"q - 1 first", with_first(3328), true},
        {"q first", with_first(3329), false},
        {"4095 first", with_first(4095), false},
        {"q - 1 last", with_last(3328), true},
        {"q last", with_last(3329), false},
        {"one byte short", ssh::Bytes(good.begin(), good.end() - 1), false},
        {"one byte long", [&] { auto b = good; b.push_back(0); return b; }(), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        mk::Ciphertext ct{};
        mk::SharedSecret ss;
        EXPECT_EQ(mk::encaps(c.ek, ct, ss), c.accepted) << c.name;
    }
}

TEST(MlKem768, DecapsRefusesWrongLengthsAndDamagedKeys) {
    mk::KeyPair kp;
    ASSERT_TRUE(mk::keygen(kp));
    mk::Ciphertext ct;
    mk::SharedSecret ss;
    ASSERT_TRUE(mk::encaps(kp.ek, ct, ss));

    mk::SharedSecret out;
    const ssh::Bytes full(ct.begin(), ct.end());
    EXPECT_FALSE(mk::decaps(kp.dk, ssh::ByteView(full).first(mk::kCiphertextSize - 1), out));
    auto longer = full;
    longer.push_back(0);
    EXPECT_FALSE(mk::decaps(kp.dk, longer, out));
    EXPECT_FALSE(mk::decaps(kp.dk, {}, out));

    // The copy of ek inside dk no longer matches the stored hash of it.
    mk::DecapsKey damaged = kp.dk;
    damaged[1152 + 10] ^= 1;
    EXPECT_FALSE(mk::decaps(damaged, ct, out));
}

}  // namespace
