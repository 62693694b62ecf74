// Channels of the connection protocol against the scripted server: opening,
// data both ways, flow control seen from the server's end, half-close,
// close, and the server's requests and misbehaviour.
#include <gtest/gtest.h>

#include "scripted_server.hpp"
#include "ssh/messages.hpp"

namespace ssh::test {
namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string pattern(std::size_t n, std::size_t seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    return s;
}

class SessionChannel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(link.login()) << link.end_message(); }
    void TearDown() override {
        EXPECT_EQ(link.recorder.end_calls, link.session.ended() ? 1 : 0);
    }
    void expect_alive() {
        EXPECT_FALSE(link.session.ended()) << link.end_message();
        EXPECT_TRUE(link.server.error().empty()) << link.server.error();
    }
    void expect_error_end() {
        EXPECT_TRUE(link.session.ended());
        EXPECT_TRUE(starts_with(link.end_message(), "ssh: ")) << link.end_message();
    }
    Link link;
};

TEST_F(SessionChannel, OpenDataEofCloseAndIdReuse) {
    const std::uint32_t id = link.session.open_direct_tcpip("example.com", 443);
    link.pump();
    ASSERT_TRUE(link.server.has_channel(id));
    const ServerChannel& open = link.server.channel(id);
    EXPECT_EQ(open.type, "direct-tcpip");
    EXPECT_EQ(open.host, "example.com");
    EXPECT_EQ(open.port, 443u);
    EXPECT_EQ(open.originator, "0.0.0.0");
    EXPECT_EQ(open.originator_port, 0u);
    EXPECT_EQ(open.send_window, 2 * 1024 * 1024);
    EXPECT_EQ(open.client_max_packet, 32768u);
    EXPECT_FALSE(link.recorder.opened.count(id));

    link.server.confirm(id);
    link.pump();
    ASSERT_TRUE(link.recorder.opened.count(id));
    EXPECT_EQ(link.recorder.opened[id], std::nullopt);

    const std::string up = pattern(100000, 1), down = pattern(150000, 2);
    EXPECT_EQ(link.session.send_data(id, as_bytes(up)), up.size());
    EXPECT_EQ(link.server.send_within_window(id, down), down.size());
    link.pump();
    EXPECT_EQ(link.server.channel(id).received, up);
    EXPECT_EQ(link.recorder.data[id], down);

    link.session.send_eof(id);
    link.server.send_eof(id);
    link.pump();
    EXPECT_TRUE(link.server.channel(id).eof_received);
    EXPECT_TRUE(link.recorder.eof[id]);

    // Our close first, then the server's: the number stays taken until both
    // are done and the owner lets go.
    link.session.send_close(id);
    link.pump();
    EXPECT_TRUE(link.server.channel(id).close_received);
    link.session.release(id);
    const std::uint32_t other = link.session.open_direct_tcpip("b", 2);
    EXPECT_NE(other, id);
    link.server.send_close(id);
    link.pump();
    link.session.release(other);  // never confirmed: freed when the answer comes
    link.server.confirm(other);
    link.pump();
    EXPECT_TRUE(link.server.channel(other).close_received);
    link.server.send_close(other);
    link.pump();

    EXPECT_EQ(link.session.open_direct_tcpip("c", 3), id);
    expect_alive();
}

// The server's close is answered with ours; the owner is told, and the
// channel takes no more data.
TEST_F(SessionChannel, ServerCloseIsAnswered) {
    const std::uint32_t id = link.open_channel();
    link.server.send_data(id, "last words");
    link.server.send_close(id);
    link.pump();
    EXPECT_EQ(link.recorder.data[id], "last words");
    EXPECT_TRUE(link.recorder.closed[id]);
    EXPECT_TRUE(link.server.channel(id).close_received);
    EXPECT_EQ(link.session.send_data(id, as_bytes("more")), 0u);
    link.pump();
    EXPECT_EQ(link.server.channel(id).received, "");
    link.session.release(id);
    link.pump();
    // Exactly one CLOSE from the client.
    int closes = 0;
    while (link.server.take(msg::kChannelClose)) ++closes;
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(link.session.open_direct_tcpip("x", 1), id);
    expect_alive();
}

// EOF closes one direction only.
TEST_F(SessionChannel, HalfClose) {
    const std::uint32_t id = link.open_channel();
    link.session.send_data(id, as_bytes("request"));
    link.session.send_eof(id);
    link.pump();
    EXPECT_TRUE(link.server.channel(id).eof_received);
    EXPECT_EQ(link.session.send_data(id, as_bytes("after eof")), 0u);
    link.server.send_data(id, "response after the client's EOF");
    link.pump();
    EXPECT_EQ(link.recorder.data[id], "response after the client's EOF");
    EXPECT_EQ(link.server.channel(id).received, "request");

    // And the other way round on a second channel.
    const std::uint32_t id2 = link.open_channel();
    link.server.send_eof(id2);
    link.pump();
    EXPECT_TRUE(link.recorder.eof[id2]);
    EXPECT_EQ(link.session.send_data(id2, as_bytes("upload after the server's EOF")), 29u);
    link.pump();
    EXPECT_EQ(link.server.channel(id2).received, "upload after the server's EOF");
    expect_alive();
}

// A reader that keeps up keeps the server's window open: the client gives
// credit back long before it runs out.
TEST_F(SessionChannel, WindowNeverRunsDryWhileTheReaderConsumes) {
    const std::uint32_t id = link.open_channel();
    const std::string data = pattern(8 * 1024 * 1024);
    std::int64_t lowest = link.server.channel(id).send_window;
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = link.server.send_within_window(id, std::string_view(data).substr(at, 32768));
        ASSERT_GT(n, 0u) << "window ran dry at " << at;
        at += n;
        lowest = std::min(lowest, link.server.channel(id).send_window);
        link.pump();
    }
    EXPECT_GT(lowest, 0);
    EXPECT_EQ(link.recorder.data[id], data);
    expect_alive();
}

// Credit goes back in the channel's steps, each grant what the reader took
// by then: a sixteenth of the window at first, half of it once the driver
// says the server is near. Either way the window never runs dry.
TEST_F(SessionChannel, CreditGoesBackInTheChannelsSteps) {
    struct Case {
        const char* name;
        bool large;
        std::uint32_t step;
    };
    for (const Case& c : {Case{"small steps", false, 128 * 1024}, Case{"large steps", true, 1024 * 1024}}) {
        SCOPED_TRACE(c.name);
        const std::uint32_t id = link.open_channel();
        if (c.large) link.session.credit_in_large_steps(id);
        const std::string data = pattern(4 * 1024 * 1024);
        std::int64_t lowest = link.server.channel(id).send_window;
        for (std::size_t at = 0; at < data.size();) {
            at += link.server.send_within_window(id, std::string_view(data).substr(at, 32768));
            lowest = std::min(lowest, link.server.channel(id).send_window);
            link.pump();
        }
        EXPECT_GT(lowest, 0);
        EXPECT_EQ(link.server.channel(id).adjusts_received, data.size() / c.step);
        EXPECT_EQ(link.server.channel(id).send_window, 2 * 1024 * 1024);
    }
    expect_alive();
}

// Without a reader the window runs out and stays shut; consuming opens it.
TEST_F(SessionChannel, WindowReopensOnlyAsTheReaderConsumes) {
    link.recorder.consume_into = nullptr;
    const std::uint32_t id = link.open_channel();
    const std::string data = pattern(2 * 1024 * 1024 + 1000);
    EXPECT_EQ(link.server.send_within_window(id, data), 2u * 1024 * 1024);
    link.pump();
    EXPECT_EQ(link.server.channel(id).send_window, 0);
    EXPECT_EQ(link.server.channel(id).adjusts_received, 0u);
    link.session.consumed(id, 600 * 1024);
    link.pump();
    EXPECT_EQ(link.server.channel(id).send_window, 600 * 1024);
    expect_alive();
}

// Data beyond what the window allows, or in a packet larger than the
// client's maximum, ends the connection.
TEST_F(SessionChannel, DataBeyondTheWindowEndsTheConnection) {
    link.recorder.consume_into = nullptr;
    const std::uint32_t id = link.open_channel();
    for (int i = 0; i < 64; ++i) link.server.send_data(id, pattern(32768, i));  // exactly the 2 MiB window
    link.pump();
    expect_alive();
    link.server.send_data(id, "x");
    link.pump();
    expect_error_end();
    EXPECT_EQ(link.recorder.data[id].size(), 2u * 1024 * 1024);
}

TEST_F(SessionChannel, PacketOverTheClientsMaximumEndsTheConnection) {
    const std::uint32_t id = link.open_channel();
    link.server.send_data(id, pattern(32769));
    link.pump();
    expect_error_end();
    EXPECT_EQ(link.recorder.data[id], "");
}

TEST_F(SessionChannel, WindowAdjustOverflowingEndsTheConnection) {
    const std::uint32_t id = link.open_channel(0xfffffff0u);
    link.server.window_adjust(id, 0x0f);  // exactly 2^32 - 1: still fine
    link.pump();
    expect_alive();
    link.server.window_adjust(id, 1);
    link.pump();
    expect_error_end();
}

// A send waits while the server's window is used up and goes on after
// WINDOW_ADJUST; no packet exceeds the server's maximum packet size.
TEST_F(SessionChannel, SendWaitsForWindowAndHonoursMaxPacket) {
    link.server.options().regrant_window = false;
    const std::uint32_t id = link.open_channel(5000, 1000);
    const std::string data = pattern(12345);
    std::size_t sent = link.session.send_data(id, as_bytes(data));
    EXPECT_EQ(sent, 5000u);
    EXPECT_EQ(link.session.send_window(id), 0u);
    EXPECT_EQ(link.session.send_data(id, as_bytes(data).subspan(sent)), 0u);
    link.pump();
    EXPECT_EQ(link.server.channel(id).received.size(), 5000u);

    const int events = link.recorder.window_events[id];
    link.server.window_adjust(id, 100000);
    link.pump();
    EXPECT_EQ(link.recorder.window_events[id], events + 1);
    EXPECT_EQ(link.session.send_window(id), 100000u);
    sent += link.session.send_data(id, as_bytes(data).subspan(sent));
    EXPECT_EQ(sent, data.size());
    link.pump();
    const ServerChannel& c = link.server.channel(id);
    EXPECT_EQ(c.received, data);
    EXPECT_LE(c.largest_packet, 1000u);
    EXPECT_EQ(c.window_violations, 0u);
    EXPECT_EQ(c.data_packets, 13u);
    expect_alive();
}

// Extended data (stderr) is dropped, but its window is given back, so a
// server writing much of it does not run the window dry.
TEST_F(SessionChannel, ExtendedDataIsDroppedAndCredited) {
    SessionConfig config = Link::default_config();
    config.channel_window = 64 * 1024;
    Link small({}, config);
    small.recorder.consume_into = nullptr;  // no reader: only the dropped bytes may be credited
    ASSERT_TRUE(small.login());
    const std::uint32_t id = small.open_channel();
    for (int i = 0; i < 20; ++i) {
        small.server.send_extended_data(id, 1, pattern(16 * 1024, i));
        small.pump();
    }
    EXPECT_FALSE(small.session.ended()) << small.end_message();
    EXPECT_EQ(small.recorder.data[id], "");
    EXPECT_GT(small.server.channel(id).send_window, 0);
    small.server.send_data(id, "stdout");
    small.pump();
    EXPECT_EQ(small.recorder.data[id], "stdout");
}

TEST_F(SessionChannel, RequestsWantingAReplyAreRefused) {
    const std::uint32_t id = link.open_channel();
    link.server.global_request("keepalive@openssh.com", true);
    link.server.global_request("hostkeys-00@openssh.com", false);
    link.server.channel_request(id, "exit-status", false);
    link.server.channel_request(id, "keepalive@openssh.com", true);
    link.pump();
    EXPECT_TRUE(link.server.take(msg::kRequestFailure));
    EXPECT_FALSE(link.server.take(msg::kRequestFailure));  // only one wanted a reply
    auto failure = link.server.take(msg::kChannelFailure);
    ASSERT_TRUE(failure);
    Reader r(*failure);
    r.byte();
    EXPECT_EQ(r.u32(), link.server.channel(id).server_id);
    EXPECT_FALSE(link.server.take(msg::kChannelFailure));
    expect_alive();
}

TEST_F(SessionChannel, ChannelOpenFromTheServerIsRefused) {
    link.server.open_channel("forwarded-tcpip", 77);
    link.server.open_channel("x11", 78);
    link.pump();
    for (std::uint32_t sender : {77u, 78u}) {
        auto failure = link.server.take(msg::kChannelOpenFailure);
        ASSERT_TRUE(failure);
        Reader r(*failure);
        r.byte();
        EXPECT_EQ(r.u32(), sender);
        EXPECT_EQ(r.u32(), 3u);
    }
    expect_alive();
}

// The server refuses our channel: the owner gets the reason, the
// connection lives on, and the number is free once released.
TEST_F(SessionChannel, OpenRefusedByTheServer) {
    const struct {
        std::uint32_t code;
        const char* expected;
    } cases[] = {
        {1, "ssh: rejected: administratively prohibited (open failed)"},
        {2, "ssh: rejected: connect failed (open failed)"},
        {3, "ssh: rejected: unknown channel type (open failed)"},
        {4, "ssh: rejected: resource shortage (open failed)"},
        {99, "ssh: rejected: unknown reason 99 (open failed)"},
    };
    for (const auto& c : cases) {
        const std::uint32_t id = link.session.open_direct_tcpip("10.0.0.1", 25);
        link.pump();
        link.server.refuse(id, c.code, "open failed");
        link.pump();
        ASSERT_TRUE(link.recorder.opened.count(id));
        EXPECT_EQ(link.recorder.opened[id], std::optional<std::string>(c.expected));
        link.session.release(id);
        link.recorder.opened.erase(id);
    }
    EXPECT_EQ(link.session.open_direct_tcpip("x", 1), 0u);
    expect_alive();
}

// A server that never answers one open holds up only that channel.
TEST_F(SessionChannel, UnansweredOpenHoldsUpOnlyItself) {
    const std::uint32_t stuck = link.session.open_direct_tcpip("slow", 1);
    const std::uint32_t id = link.open_channel();
    link.server.send_data(id, "flowing");
    link.session.send_data(id, as_bytes("both ways"));
    link.pump();
    EXPECT_EQ(link.recorder.data[id], "flowing");
    EXPECT_EQ(link.server.channel(id).received, "both ways");
    EXPECT_FALSE(link.recorder.opened.count(stuck));
    EXPECT_EQ(link.session.send_data(stuck, as_bytes("no")), 0u);
    expect_alive();
}

// Messages for channels that do not exist (never opened, or already gone)
// end the connection; so does a second confirmation or data before one.
TEST(SessionChannelErrors, MessagesForTheWrongChannel) {
    const struct {
        const char* name;
        std::function<void(Link&, std::uint32_t open_id, std::uint32_t pending_id)> script;
    } cases[] = {
        {"data for an unknown channel", [](Link& l, std::uint32_t, std::uint32_t) { l.server.send_data(7, "x"); }},
        {"confirmation for a channel never opened", [](Link& l, std::uint32_t, std::uint32_t) { l.server.confirm(9); }},
        {"second confirmation", [](Link& l, std::uint32_t open, std::uint32_t) { l.server.confirm(open); }},
        {"failure after confirmation", [](Link& l, std::uint32_t open, std::uint32_t) { l.server.refuse(open, 2, "late"); }},
        {"data before confirmation", [](Link& l, std::uint32_t, std::uint32_t pending) { l.server.send_data(pending, "x"); }},
        {"window adjust for an unknown channel", [](Link& l, std::uint32_t, std::uint32_t) { l.server.window_adjust(5, 10); }},
        {"EOF for an unknown channel", [](Link& l, std::uint32_t, std::uint32_t) { l.server.send_eof(0x7fffffff); }},
        {"data after both closes",
         [](Link& l, std::uint32_t open, std::uint32_t) {
             l.session.send_close(open);
             l.server.send_close(open);
             l.pump();
             l.session.release(open);
             l.server.send_data(open, "ghost");
         }},
    };
    for (const auto& c : cases) {
        Link link;
        ASSERT_TRUE(link.login());
        const std::uint32_t open = link.open_channel();
        const std::uint32_t pending = link.session.open_direct_tcpip("pending", 1);
        link.pump();
        c.script(link, open, pending);
        link.pump();
        EXPECT_TRUE(link.session.ended()) << c.name;
        EXPECT_TRUE(starts_with(link.end_message(), "ssh: ")) << c.name << ": " << link.end_message();
        EXPECT_EQ(link.recorder.end_calls, 1) << c.name;
        EXPECT_EQ(link.recorder.data[open], "") << c.name;
    }
}

// Data still in flight to a channel we closed is dropped, and the
// connection carries on (no credit goes back: the channel is closing).
TEST_F(SessionChannel, DataAfterOurCloseIsDropped) {
    const std::uint32_t id = link.open_channel();
    link.session.send_close(id);
    link.server.send_data(id, "in flight");
    link.pump();
    EXPECT_EQ(link.recorder.data[id], "");
    expect_alive();
}

// The end of the connection ends every channel: nothing can be sent.
TEST_F(SessionChannel, ConnectionEndEndsEveryChannel) {
    const std::uint32_t a = link.open_channel();
    const std::uint32_t b = link.open_channel();
    link.server.disconnect(11, "maintenance");
    link.pump();
    EXPECT_EQ(link.end_message(), "ssh: disconnect, reason 11: maintenance");
    EXPECT_EQ(link.session.send_data(a, as_bytes("x")), 0u);
    EXPECT_EQ(link.session.send_data(b, as_bytes("x")), 0u);
    EXPECT_FALSE(link.session.has_output());
}

}  // namespace
}  // namespace ssh::test
