// Key exchange against a scripted server that misbehaves: the strict-kex
// rules, sequence numbers, re-keying in both directions, and packets that
// are malformed on the wire. Every failure must end the connection with an
// error, once, and never hang.
#include <gtest/gtest.h>

#include "scripted_server.hpp"
#include "ssh/messages.hpp"

namespace ssh::test {
namespace {

const std::string kHandshakeFailed = "ssh: handshake failed: ";

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

Bytes ignore_message() { return message(msg::kIgnore, [](Writer& w) { w.string("x"); }); }

// The Terrapin pattern: an IGNORE ahead of the server's KEXINIT shifts the
// sequence numbers. Under strict kex that ends the handshake; without it the
// IGNORE is harmless.
TEST(SessionStrictKex, IgnoreBeforeServerKexInit) {
    for (bool strict : {true, false}) {
        ServerOptions options;
        options.strict_kex = strict;
        options.on_step = [](ScriptedServer& s, Step step) {
            if (step == Step::BeforeKexInit && s.exchanges_done() == 0) s.send(ignore_message());
        };
        Link link(options);
        link.pump();
        if (strict) {
            EXPECT_TRUE(starts_with(link.end_message(), kHandshakeFailed)) << link.end_message();
            EXPECT_TRUE(link.server.auth_log().empty());
        } else {
            EXPECT_TRUE(link.recorder.authenticated) << link.end_message();
        }
    }
}

// Before the first NEWKEYS only key-exchange messages may come; without
// strict kex IGNORE and DEBUG are let through as RFC 4253 says.
TEST(SessionStrictKex, MessagesDuringTheFirstExchange) {
    const struct {
        const char* name;
        Bytes payload;
        bool tolerated_without_strict;
    } messages[] = {
        {"IGNORE", ignore_message(), true},
        {"DEBUG", message(msg::kDebug, [](Writer& w) { w.boolean(false).string("hi").string(""); }), true},
        {"SERVICE_ACCEPT", message(msg::kServiceAccept, [](Writer& w) { w.string("ssh-userauth"); }), false},
        {"USERAUTH_SUCCESS", message(msg::kUserAuthSuccess), false},
        {"CHANNEL_DATA", message(msg::kChannelData, [](Writer& w) { w.u32(0).string("x"); }), false},
        {"NEWKEYS", message(msg::kNewKeys), false},
        {"second KEXINIT", encode_kexinit(client_kexinit(false)), false},
    };
    for (Step at : {Step::BeforeReply, Step::BeforeNewKeys}) {
        for (const auto& m : messages) {
            if (at == Step::BeforeNewKeys && m.payload[0] == msg::kNewKeys) continue;  // that would be the real one
            for (bool strict : {true, false}) {
                ServerOptions options;
                options.strict_kex = strict;
                options.on_step = [&](ScriptedServer& s, Step step) {
                    if (step == at && s.exchanges_done() == 0) s.send(m.payload);
                };
                Link link(options);
                EXPECT_TRUE(link.pump());
                const bool ok = !strict && m.tolerated_without_strict;
                const std::string what = std::string(m.name) + (strict ? " strict" : " plain") +
                                         (at == Step::BeforeReply ? " before reply" : " before newkeys");
                EXPECT_EQ(link.recorder.authenticated, ok) << what << ": " << link.end_message();
                if (!ok) {
                    EXPECT_TRUE(starts_with(link.end_message(), kHandshakeFailed)) << what << ": " << link.end_message();
                    EXPECT_EQ(link.recorder.end_calls, 1) << what;
                }
            }
        }
    }
}

// Under strict kex both sides restart their sequence numbers after NEWKEYS;
// a server that does the opposite of what was agreed breaks every MAC.
TEST(SessionStrictKex, SequenceNumbersRestartAfterNewKeys) {
    const Suite suites[] = {
        {"chacha20-poly1305@openssh.com", ""},
        {"aes128-ctr", "hmac-sha2-256"},
        {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    };
    for (const auto& suite : suites) {
        for (bool strict : {true, false}) {
            for (bool server_resets : {true, false}) {
                ServerOptions options;
                options.offer_only(suite);
                options.strict_kex = strict;
                options.reset_sequence = server_resets;
                Link link(options);
                link.pump();
                const std::string what = suite.cipher + " strict=" + std::to_string(strict) +
                                         " server resets=" + std::to_string(server_resets);
                if (!strict || server_resets) {
                    EXPECT_TRUE(link.recorder.authenticated) << what << ": " << link.end_message();
                    EXPECT_TRUE(link.server.error().empty()) << what << ": " << link.server.error();
                } else {
                    EXPECT_FALSE(link.recorder.authenticated) << what;
                    EXPECT_TRUE(starts_with(link.end_message(), kHandshakeFailed)) << what << ": " << link.end_message();
                }
            }
        }
    }
}

// UNIMPLEMENTED names the sequence number of the packet it answers, which
// shows the client counts exactly as the server does (under strict kex from
// zero after NEWKEYS, otherwise from the first packet).
TEST(SessionStrictKex, UnimplementedNamesTheSequenceNumber) {
    for (bool strict : {true, false}) {
        ServerOptions options;
        options.strict_kex = strict;
        options.ciphers = {"aes128-gcm@openssh.com"};  // a cipher whose tag ignores the number
        Link link(options);
        ASSERT_TRUE(link.login()) << link.end_message();
        for (std::uint8_t type : {std::uint8_t{150}, std::uint8_t{8}, std::uint8_t{255}}) {
            const std::uint32_t seq = link.server.send_sequence();
            link.server.send(message(type, [](Writer& w) { w.string("whatever"); }));
            link.pump();
            auto reply = link.server.take(msg::kUnimplemented);
            ASSERT_TRUE(reply) << "type " << int(type);
            Reader r(*reply);
            r.byte();
            EXPECT_EQ(r.u32(), seq) << "strict=" << strict << " type " << int(type);
        }
        EXPECT_FALSE(link.session.ended()) << link.end_message();
    }
}

// The server re-keys in the middle of a transfer: nothing is lost, nothing
// is reordered, and the client sends no channel message during its half of
// the exchange.
TEST(SessionRekey, StartedByTheServerMidStream) {
    for (bool strict : {true, false}) {
        ServerOptions options;
        options.strict_kex = strict;
        options.ciphers = {"aes128-ctr"};  // a MAC over the sequence number: a miscount shows
        options.macs = {"hmac-sha2-256"};
        Link link(options);
        ASSERT_TRUE(link.login()) << link.end_message();
        const std::uint32_t id = link.open_channel();

        link.session.send_data(id, as_bytes("client-1 "));
        link.server.send_data(id, "server-1 ");
        link.server.start_rekey();
        link.to_client();  // the client now answers with KEXINIT and its kex value
        EXPECT_GT(link.session.send_data(id, as_bytes("client-2 ")), 0u);
        link.session.consumed(id, 1 << 20);  // a window adjust, also to be held
        link.pump();
        link.server.send_data(id, "server-2 ");
        link.session.send_data(id, as_bytes("client-3"));
        link.server.send_data(id, "server-3");
        link.pump();

        EXPECT_EQ(link.server.exchanges_done(), 2);
        EXPECT_EQ(link.server.client_kex_violations(), 0);
        EXPECT_EQ(link.server.channel(id).received, "client-1 client-2 client-3");
        EXPECT_EQ(link.recorder.data[id], "server-1 server-2 server-3");
        EXPECT_FALSE(link.session.ended()) << link.end_message();
        EXPECT_TRUE(link.server.error().empty()) << link.server.error();
    }
}

// Only the first exchange offers "ext-info-c" and the strict marker.
TEST(SessionRekey, LaterKexInitHasNoExtensionMarkers) {
    Link link;
    ASSERT_TRUE(link.login());
    link.server.start_rekey();
    link.pump();
    ASSERT_EQ(link.server.exchanges_done(), 2);
    const auto& lists = link.server.client_kex_lists();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], client_kexinit(true).kex);
    EXPECT_EQ(lists[1], client_kexinit(false).kex);
    EXPECT_EQ(lists[1].back(), "diffie-hellman-group14-sha1");
}

// A re-key of the client's own once the byte limit is reached, several
// times over a transfer in each direction.
TEST(SessionRekey, StartedByTheClientAfterItsByteLimit) {
    SessionConfig config = Link::default_config();
    config.rekey_bytes = 64 * 1024;
    Link link({}, config);
    ASSERT_TRUE(link.login()) << link.end_message();
    const std::uint32_t id = link.open_channel();

    std::string down, up;
    for (int i = 0; i < 64; ++i) {
        const std::string piece(8000, static_cast<char>('a' + i % 26));
        down += piece;
        up += piece;
        link.server.send_within_window(id, piece);
        EXPECT_EQ(link.session.send_data(id, as_bytes(piece)), piece.size());
        ASSERT_TRUE(link.pump());
    }
    EXPECT_GE(link.server.exchanges_done(), 8);
    EXPECT_EQ(link.server.client_kex_violations(), 0);
    EXPECT_EQ(link.recorder.data[id], down);
    EXPECT_EQ(link.server.channel(id).received, up);
    EXPECT_FALSE(link.session.ended()) << link.end_message();
    EXPECT_TRUE(link.server.error().empty()) << link.server.error();
}

// ---------------------------------------------------------------- malformed packets

enum class Fault { LengthOverLimit, LengthHuge, LengthMisaligned, BadTag, FlippedBody, PaddingTooShort, PaddingTooLong };

struct FaultCase {
    const char* name;
    Fault fault;
};

const FaultCase kFaults[] = {
    {"packet length just over the limit", Fault::LengthOverLimit},
    {"packet length 0xfffffff0", Fault::LengthHuge},
    {"packet length not a block multiple", Fault::LengthMisaligned},
    {"bad MAC", Fault::BadTag},
    {"flipped ciphertext", Fault::FlippedBody},
    {"padding under 4 bytes", Fault::PaddingTooShort},
    {"padding over the packet", Fault::PaddingTooLong},
};

void send_faulty(ScriptedServer& s, Fault fault, ByteView payload) {
    switch (fault) {
        case Fault::LengthOverLimit: return s.send_with_packet_length(payload, kMaxPacketLength + 64);
        case Fault::LengthHuge: return s.send_with_packet_length(payload, 0xfffffff0u);
        case Fault::LengthMisaligned: return s.send_with_packet_length(payload, 61);
        case Fault::BadTag: return s.send_flipped(payload, 0);
        case Fault::FlippedBody: return s.send_flipped(payload, 40);
        case Fault::PaddingTooShort: return s.send_with_padding_length(payload, 3);
        case Fault::PaddingTooLong: return s.send_with_padding_length(payload, 255);
    }
}

// Each fault, under each way of framing packets, ends the connection with
// an error as soon as the bad packet is in, without waiting for more bytes.
TEST(SessionMalformedPackets, AfterLogin) {
    const Suite suites[] = {
        {"aes128-gcm@openssh.com", ""},
        {"chacha20-poly1305@openssh.com", ""},
        {"aes128-ctr", "hmac-sha2-256"},
        {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    };
    for (const auto& suite : suites) {
        for (const auto& f : kFaults) {
            ServerOptions options;
            options.offer_only(suite);
            Link link(options);
            ASSERT_TRUE(link.login()) << link.end_message();
            const std::uint32_t id = link.open_channel();
            const Bytes payload = message(msg::kChannelData, [&](Writer& w) { w.u32(id).string(std::string(100, 'd')); });
            send_faulty(link.server, f.fault, payload);
            link.to_client();
            const std::string what = suite.cipher + " " + suite.mac + ": " + f.name;
            EXPECT_TRUE(link.session.ended()) << what;
            EXPECT_TRUE(starts_with(link.end_message(), "ssh: ")) << what << ": " << link.end_message();
            EXPECT_EQ(link.recorder.end_calls, 1) << what;
            EXPECT_EQ(link.recorder.data[id], "") << what;
        }
    }
}

// The same before any keys: the packet stream right after the
// identification line.
TEST(SessionMalformedPackets, BeforeKeys) {
    for (const auto& f : kFaults) {
        if (f.fault == Fault::BadTag || f.fault == Fault::FlippedBody) continue;  // nothing authenticates yet
        ServerOptions options;
        options.on_step = [&](ScriptedServer& s, Step step) {
            if (step == Step::BeforeKexInit) send_faulty(s, f.fault, ignore_message());
        };
        Link link(options);
        link.to_client();
        EXPECT_TRUE(link.session.ended()) << f.name;
        EXPECT_TRUE(starts_with(link.end_message(), kHandshakeFailed)) << f.name << ": " << link.end_message();
    }
    // Raw bytes: a length field that asks for a gigabyte.
    Link link;
    Bytes junk;
    link.server.take_output(junk);
    const Bytes raw = {'S', 'S', 'H', '-', '2', '.', '0', '-', 'x', '\r', '\n', 0x40, 0, 0, 0, 7, 1, 2};
    link.server.send_raw(raw);
    link.to_client();
    EXPECT_TRUE(link.session.ended());
    EXPECT_TRUE(starts_with(link.end_message(), kHandshakeFailed)) << link.end_message();
}

// Handshake messages cut short: each ends the handshake with an error.
TEST(SessionMalformedPackets, TruncatedHandshakeMessages) {
    const struct {
        const char* name;
        std::uint8_t type;
        std::size_t cut;  // bytes dropped from the end
    } cases[] = {
        {"KEXINIT", msg::kKexInit, 7},
        {"KEXINIT down to its cookie", msg::kKexInit, 0},
        {"KEXDH_REPLY", msg::kKexDhReply, 10},
        {"KEXDH_REPLY without its signature", msg::kKexDhReply, 87},
        {"EXT_INFO", msg::kExtInfo, 3},
        {"USERAUTH_FAILURE", msg::kUserAuthFailure, 3},
        {"USERAUTH_PK_OK", msg::kUserAuthPkOk, 5},
    };
    for (const auto& c : cases) {
        ServerOptions options;
        options.tamper = [&](Bytes& p) {
            if (p[0] != c.type) return;
            if (c.cut == 0) p.resize(17);
            else p.resize(p.size() - c.cut);
        };
        Link link(options);
        EXPECT_TRUE(link.pump()) << c.name;
        EXPECT_FALSE(link.recorder.authenticated) << c.name;
        EXPECT_TRUE(starts_with(link.end_message(), kHandshakeFailed)) << c.name << ": " << link.end_message();
    }
}

// Connection-layer messages cut short after login.
TEST(SessionMalformedPackets, TruncatedConnectionMessages) {
    const struct {
        const char* name;
        std::function<Bytes(std::uint32_t id)> payload;
    } cases[] = {
        {"CHANNEL_DATA longer than its packet",
         [](std::uint32_t id) { return message(msg::kChannelData, [&](Writer& w) { w.u32(id).u32(100).raw(as_bytes("abc")); }); }},
        {"CHANNEL_DATA without its string", [](std::uint32_t id) { return message(msg::kChannelData, [&](Writer& w) { w.u32(id); }); }},
        {"CHANNEL_EXTENDED_DATA without its string",
         [](std::uint32_t id) { return message(msg::kChannelExtendedData, [&](Writer& w) { w.u32(id).u32(1); }); }},
        {"CHANNEL_WINDOW_ADJUST without its count",
         [](std::uint32_t id) { return message(msg::kChannelWindowAdjust, [&](Writer& w) { w.u32(id); }); }},
        {"CHANNEL_OPEN cut short", [](std::uint32_t) {
             return message(msg::kChannelOpen, [](Writer& w) { w.string("forwarded-tcpip").raw(as_bytes("\x00\x00")); });
         }},
    };
    for (const auto& c : cases) {
        Link link;
        ASSERT_TRUE(link.login());
        const std::uint32_t id = link.open_channel();
        link.server.send(c.payload(id));
        link.pump();
        EXPECT_TRUE(link.session.ended()) << c.name;
        EXPECT_TRUE(starts_with(link.end_message(), "ssh: ")) << c.name << ": " << link.end_message();
        EXPECT_EQ(link.recorder.data[id], "") << c.name;
    }
}

// Requests whose fields are cut short: the client cannot know what was
// asked, so it cannot answer; it has to give up on the connection.
TEST(SessionMalformedPackets, TruncatedRequests) {
    const Bytes payloads[] = {
        message(msg::kGlobalRequest, [](Writer& w) { w.u32(50).raw(as_bytes("keepalive")); }),
        message(msg::kChannelRequest, [](Writer& w) { w.u32(0).u32(40).raw(as_bytes("exit")); }),
        message(msg::kDisconnect, [](Writer& w) { w.u32(11); }),
    };
    for (const Bytes& p : payloads) {
        Link link;
        ASSERT_TRUE(link.login());
        link.open_channel();
        link.server.send(p);
        link.pump();
        EXPECT_TRUE(link.session.ended()) << int(p[0]);
        EXPECT_FALSE(link.server.take(msg::kRequestFailure)) << int(p[0]);
    }
}

// A channel number cut short must not be read as channel 0 (the first
// channel's number).
TEST(SessionMalformedPackets, TruncatedChannelNumber) {
    for (const Bytes& p : {Bytes{msg::kChannelEof, 0, 0}, Bytes{msg::kChannelClose}}) {
        Link link;
        ASSERT_TRUE(link.login());
        const std::uint32_t id = link.open_channel();
        ASSERT_EQ(id, 0u);
        link.server.send(p);
        link.pump();
        EXPECT_TRUE(link.session.ended()) << int(p[0]);
        EXPECT_FALSE(link.recorder.eof[id] || link.recorder.closed[id]) << int(p[0]);
    }
}

// The end of the input in the middle of a packet is the end of the
// connection, and nothing of the partial packet is used.
TEST(SessionMalformedPackets, InputEndsMidPacket) {
    Link link;
    ASSERT_TRUE(link.login());
    const std::uint32_t id = link.open_channel();
    link.server.send_data(id, "never seen");
    Bytes bytes;
    link.server.take_output(bytes);
    bytes.resize(bytes.size() / 2);
    auto room = link.session.prepare_input(bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    link.session.commit_input(bytes.size());
    EXPECT_FALSE(link.session.ended());
    link.session.input_ended(sys::Error("EOF"));
    EXPECT_EQ(link.end_message(), "EOF");
    EXPECT_EQ(link.recorder.data[id], "");
}

}  // namespace
}  // namespace ssh::test
