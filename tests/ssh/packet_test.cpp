// The packet reader and writer against each other, for every cipher and MAC
// combination: round trips across key changes, and the refusals that keep a
// hostile or broken peer from getting a packet through.
#include "ssh/packet.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "packet_support.hpp"

namespace ssh {
namespace {

using test::Suite;

struct Drained {
    std::vector<Bytes> payloads;
    std::optional<std::string> error;
};

// Feeds wire into the reader in chunks of the sizes `chunk` picks, taking
// every packet as soon as it is complete; after_packet runs after each one
// (with its index) and may change the reader's keys.
Drained feed(PacketReader& r, ByteView wire, const std::function<std::size_t()>& chunk,
             const std::function<void(std::size_t)>& after_packet = {}) {
    Drained d;
    std::size_t pos = 0;
    for (;;) {
        for (;;) {
            auto got = r.next();
            if (!got) {
                d.error = got.error().message();
                return d;
            }
            if (!got.value()) break;
            d.payloads.emplace_back(got.value()->begin(), got.value()->end());
            if (after_packet) after_packet(d.payloads.size() - 1);
        }
        if (pos == wire.size()) return d;
        const std::size_t n = std::min(chunk(), wire.size() - pos);
        std::span<std::uint8_t> room = r.prepare(n);
        EXPECT_GE(room.size(), n);
        std::memcpy(room.data(), wire.data() + pos, n);
        r.commit(n);
        pos += n;
    }
}

std::string message_of(const std::optional<std::string>& e) { return e.value_or("(no error)"); }

// ------------------------------------------------------------- round trip

enum class Split { AllAtOnce, RandomChunks, ByteAtATime };

std::string split_name(Split s) {
    switch (s) {
    case Split::AllAtOnce: return "_all";
    case Split::RandomChunks: return "_chunks";
    case Split::ByteAtATime: return "_bytes";
    }
    return "";
}

class RoundTrip : public ::testing::TestWithParam<std::tuple<Suite, Split>> {};

// Three phases as a connection has them: no keys, the first keys, and new
// keys after a strict-kex sequence reset. Everything is written first and
// read in one go, so bytes under the next keys already sit in the reader's
// buffer when it switches.
TEST_P(RoundTrip, PayloadsSequenceNumbersAndCountsMatch) {
    const auto& [suite, split] = GetParam();
    const std::vector<std::size_t> sizes = {1, 5, 16, 100, 35000, 2, 255, 256, 4096, 32768, 17,
                                            1000, 33000, 31, 32, 33, 600, 250000, 7};
    const DirectionKeys first = test::random_keys(suite);
    const DirectionKeys second = test::random_keys(suite);

    PacketWriter w;
    Bytes wire;
    std::vector<Bytes> sent;
    std::vector<std::uint32_t> seq_after;
    std::vector<std::uint64_t> bytes_after;
    auto send = [&](std::size_t size) {
        sent.push_back(test::make_payload(size, sent.size()));
        w.seal(sent.back(), wire);
        seq_after.push_back(w.sequence());
        bytes_after.push_back(w.bytes());
    };
    for (std::size_t s : {3, 20, 1}) send(s);
    const std::size_t first_switch = sent.size();
    ASSERT_TRUE(w.set_keys(first).ok());
    for (std::size_t s : sizes) send(s);
    const std::size_t second_switch = sent.size();
    w.reset_sequence();
    ASSERT_TRUE(w.set_keys(second).ok());
    for (std::size_t s : sizes) send(s);
    EXPECT_EQ(w.packets(), sizes.size());
    EXPECT_EQ(w.sequence(), sizes.size());

    std::mt19937 rng(7);
    std::function<std::size_t()> chunk;
    switch (split) {
    case Split::AllAtOnce: chunk = [&] { return wire.size(); }; break;
    case Split::RandomChunks: chunk = [&] { return std::uniform_int_distribution<std::size_t>(1, 70000)(rng); }; break;
    case Split::ByteAtATime: chunk = [] { return std::size_t{1}; }; break;
    }

    PacketReader r;
    Drained d = feed(r, wire, chunk, [&](std::size_t i) {
        ASSERT_LT(i, sent.size());
        EXPECT_EQ(r.sequence(), seq_after[i]) << "packet " << i;
        EXPECT_EQ(r.bytes(), bytes_after[i]) << "packet " << i;
        if (i + 1 == first_switch) {
            ASSERT_TRUE(r.set_keys(first).ok());
        } else if (i + 1 == second_switch) {
            r.reset_sequence();
            ASSERT_TRUE(r.set_keys(second).ok());
        }
    });
    EXPECT_FALSE(d.error) << *d.error;
    ASSERT_EQ(d.payloads.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(d.payloads[i] == sent[i]) << "packet " << i;
    EXPECT_EQ(r.packets(), sizes.size());
    EXPECT_EQ(r.buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AllSuites, RoundTrip,
    ::testing::Combine(::testing::ValuesIn(test::all_suites(true)),
                       ::testing::Values(Split::AllAtOnce, Split::RandomChunks, Split::ByteAtATime)),
    [](const auto& info) { return test::suite_name(std::get<0>(info.param)) + split_name(std::get<1>(info.param)); });

// ------------------------------------------------------------- tampering

class Tamper : public ::testing::TestWithParam<Suite> {};

// One flipped bit anywhere in a packet (length, padding, payload, tag) is
// refused before any of it is delivered. Random bytes follow, so a length
// made larger is completed instead of waited for.
TEST_P(Tamper, AnyFlippedBitIsRefused) {
    const DirectionKeys keys = test::random_keys(GetParam());
    PacketWriter w;
    ASSERT_TRUE(w.set_keys(keys).ok());
    Bytes wire;
    w.seal(test::make_payload(40, 0), wire);
    const std::size_t first = wire.size();
    w.seal(test::make_payload(3000, 1), wire);
    const Bytes filler = test::random_bytes(kMaxPacketLength + 40000);

    for (std::size_t i = 0; i < first; ++i) {
        Bytes bad = wire;
        bad[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
        bad.insert(bad.end(), filler.begin(), filler.end());
        PacketReader r;
        ASSERT_TRUE(r.set_keys(keys).ok());
        Drained d = feed(r, bad, [] { return std::size_t{65536}; });
        EXPECT_TRUE(d.error) << "byte " << i;
        EXPECT_TRUE(d.payloads.empty()) << "byte " << i;
        // The reader stays failed.
        EXPECT_FALSE(r.next());
    }
}

// A packet out of turn (the first one dropped) is refused: the sequence
// number (and the key stream position) is part of what protects it.
TEST_P(Tamper, DroppedPacketIsRefused) {
    const DirectionKeys keys = test::random_keys(GetParam());
    PacketWriter w;
    ASSERT_TRUE(w.set_keys(keys).ok());
    Bytes one, two;
    w.seal(test::make_payload(40, 0), one);
    w.seal(test::make_payload(40, 1), two);
    PacketReader r;
    ASSERT_TRUE(r.set_keys(keys).ok());
    Drained d = feed(r, two, [] { return std::size_t{4096}; });
    EXPECT_TRUE(d.error);
    EXPECT_TRUE(d.payloads.empty());
}

INSTANTIATE_TEST_SUITE_P(AuthenticatedSuites, Tamper, ::testing::ValuesIn(test::all_suites(false)),
                         [](const auto& info) { return test::suite_name(info.param); });

// ------------------------------------------------------------- framing

class Framing : public ::testing::TestWithParam<Suite> {
protected:
    // One sealed packet of the suite, with its keys.
    void SetUp() override {
        keys_ = test::random_keys(GetParam());
        ASSERT_TRUE(writer_.set_keys(keys_).ok());
    }
    PacketReader reader() {
        PacketReader r;
        EXPECT_TRUE(r.set_keys(keys_).ok());
        return r;
    }

    DirectionKeys keys_;
    PacketWriter writer_;
};

// Whatever the cipher does to the length field, the reader learns the length
// from the first block and judges it before buffering the packet: the
// length bytes are changed here through the key stream (XOR works for the
// clear, CTR and ChaCha20 forms alike) and only the first 16 bytes are
// given.
TEST_P(Framing, BadLengthRefusedFromFirstBlock) {
    Bytes wire;
    writer_.seal(test::make_payload(100, 0), wire);

    struct Case {
        std::function<std::uint32_t(std::uint32_t)> change;
        const char* error;
    };
    const Case cases[] = {
        {[](std::uint32_t) { return 0xffffffffu; }, "ssh: packet too large"},
        {[](std::uint32_t) { return kMaxPacketLength + 1024; }, "ssh: packet too large"},
        {[](std::uint32_t) { return 4u; }, "ssh: packet too small"},
        {[](std::uint32_t l) { return l + 1; }, "ssh: packet length not a multiple of the block size"},
        {[](std::uint32_t l) { return l + 4; }, "ssh: packet length not a multiple of the block size"},
    };
    // The padded length is what the writer put in the field: total minus
    // length field and tag.
    const CipherSpec* cs = find_cipher(keys_.cipher);
    const std::size_t tag = cs->aead ? cs->tag_len : (keys_.mac.empty() ? 0 : find_mac(keys_.mac)->tag_len);
    const std::uint32_t real = static_cast<std::uint32_t>(wire.size() - 4 - tag);

    for (const Case& c : cases) {
        Bytes bad = wire;
        const std::uint32_t diff = real ^ c.change(real);
        for (int b = 0; b < 4; ++b) bad[b] ^= static_cast<std::uint8_t>(diff >> (24 - 8 * b));
        PacketReader r = reader();
        std::span<std::uint8_t> room = r.prepare(16);
        std::memcpy(room.data(), bad.data(), 16);
        r.commit(16);
        auto got = r.next();
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().message(), c.error);
        // Nothing was set aside for the announced size.
        EXPECT_LT(r.prepare(1).size(), std::size_t{1} << 20);
    }
}

// The padding length is checked, after authentication: a packet that is
// otherwise valid (sealed with the right keys) but says 3 padding bytes, or
// as many as leave no payload, or more than the packet holds, is refused.
TEST_P(Framing, BadPaddingLengthRefused) {
    struct Case {
        std::function<std::uint8_t(std::uint32_t)> padding;  // from the packet length
        const char* error;                                   // null: accepted
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {[](std::uint32_t) { return std::uint8_t{3}; }, "ssh: invalid padding length"},
        {[](std::uint32_t l) { return static_cast<std::uint8_t>(l - 1); }, "ssh: invalid padding length"},
        {[](std::uint32_t l) { return static_cast<std::uint8_t>(l); }, "ssh: invalid padding length"},
        {[](std::uint32_t) { return std::uint8_t{255}; }, "ssh: invalid padding length"},
    };
    for (const Case& c : cases) {
        PacketWriter w;
        ASSERT_TRUE(w.set_keys(keys_).ok());
        Bytes wire;
        std::span<std::uint8_t> room = w.begin_packet(wire, 20);
        std::memset(room.data(), 0x5e, room.size());
        if (c.padding) room.data()[-1] = c.padding(get_u32(room.data() - 5));
        w.end_packet(wire);
        PacketReader r = reader();
        Drained d = feed(r, wire, [&] { return wire.size(); });
        if (c.error) {
            EXPECT_EQ(message_of(d.error), c.error);
            EXPECT_TRUE(d.payloads.empty());
        } else {
            EXPECT_FALSE(d.error);
            ASSERT_EQ(d.payloads.size(), 1u);
            EXPECT_EQ(d.payloads[0], Bytes(20, 0x5e));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllSuites, Framing, ::testing::ValuesIn(test::all_suites(true)),
                         [](const auto& info) { return test::suite_name(info.param); });

// ------------------------------------------------------------- keys

TEST(PacketKeys, WrongNamesAndSizesAreRefused) {
    struct Case {
        DirectionKeys keys;
        const char* error;
    };
    const Suite gcm{"aes128-gcm@openssh.com", ""};
    const Suite ctr{"aes256-ctr", "hmac-sha2-256"};
    DirectionKeys short_key = test::random_keys(gcm);
    short_key.key->pop_back();
    DirectionKeys short_iv = test::random_keys(ctr);
    short_iv.iv->pop_back();
    DirectionKeys short_mac_key = test::random_keys(ctr);
    short_mac_key.mac_key->pop_back();
    DirectionKeys no_mac = test::random_keys(ctr);
    no_mac.mac.clear();
    DirectionKeys bad_cipher = test::random_keys(ctr);
    bad_cipher.cipher = "3des-cbc";
    DirectionKeys bad_mac = test::random_keys(ctr);
    bad_mac.mac = "hmac-md5";
    const Case cases[] = {
        {short_key, "ssh: cannot key cipher aes128-gcm@openssh.com"},
        {short_iv, "ssh: cannot key cipher aes256-ctr"},
        {short_mac_key, "ssh: cannot key MAC hmac-sha2-256"},
        {no_mac, "ssh: no MAC for cipher aes256-ctr"},
        {bad_cipher, "ssh: unknown cipher 3des-cbc"},
        {bad_mac, "ssh: unknown MAC hmac-md5"},
    };
    for (const Case& c : cases) {
        PacketWriter w;
        PacketReader r;
        auto we = w.set_keys(c.keys);
        auto re = r.set_keys(c.keys);
        ASSERT_TRUE(!we.ok() && !re.ok()) << c.error;
        EXPECT_EQ(we.error().message(), c.error);
        EXPECT_EQ(re.error().message(), c.error);
    }
}

}  // namespace
}  // namespace ssh
