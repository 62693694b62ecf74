// ML-KEM-768 against known answers from an independent implementation
// (data/mlkem768, made by generate.mjs there), plus the input checks.
#include "ssh/mlkem768.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace mk = ssh::mlkem768;

namespace {

using Fields = std::map<std::string, std::string>;

std::vector<Fields> load_vectors() {
    std::ifstream in(std::string(QUOLL_TEST_DATA) + "/mlkem768/vectors.txt");
    std::vector<Fields> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        if (key == "count") out.emplace_back();
        if (!out.empty()) out.back()[key] = line.substr(eq + 3);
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

TEST(MlKem768, ReproducesKnownAnswers) {
    const auto vectors = load_vectors();
    ASSERT_EQ(vectors.size(), 3u) << "vectors.txt missing or malformed";
    for (const auto& v : vectors) {
        SCOPED_TRACE("count = " + v.at("count"));
        const auto seed = unhex(v.at("seed"));
        const auto m = unhex(v.at("m"));

        mk::KeyPair kp;
        ASSERT_TRUE(mk::keygen(fixed<mk::kSeedSize>(seed), kp));
        EXPECT_EQ(hex(kp.ek), v.at("ek"));
        EXPECT_EQ(hex(kp.dk.view()), v.at("dk"));

        mk::Ciphertext ct;
        mk::SharedSecret ss;
        ASSERT_TRUE(mk::encaps(kp.ek, fixed<mk::kMessageSize>(m), ct, ss));
        EXPECT_EQ(hex(ct), v.at("ct"));
        EXPECT_EQ(hex(ss.view()), v.at("ss"));

        mk::SharedSecret back;
        ASSERT_TRUE(mk::decaps(kp.dk, ct, back));
        EXPECT_EQ(hex(back.view()), v.at("ss"));

        // A tampered ciphertext is not refused: it gives the rejection secret.
        ssh::Bytes bad(ct.begin(), ct.end());
        bad.at(std::stoul(v.at("reject_index"))) ^= static_cast<std::uint8_t>(std::stoul(v.at("reject_xor")));
        mk::SharedSecret rejected;
        ASSERT_TRUE(mk::decaps(kp.dk, bad, rejected));
        EXPECT_EQ(hex(rejected.view()), v.at("reject_ss"));
    }
}

TEST(MlKem768, RandomKeysRoundTrip) {
    // Many fresh keys and messages, so that rounding near the decryption
    // threshold and the rare long SampleNTT stream get exercised.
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
