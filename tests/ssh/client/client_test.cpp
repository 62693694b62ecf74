// The SSH connection on Asio against the scripted server over loopback TCP:
// channel writes held while the connection's output is backed up and let go
// when it drains, a held write closed, data for a closed channel, and a
// write far beyond the channel's window paced by it, and a channel used
// after it was closed.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <vector>

#include "origin.hpp"
#include "scripted_peer.hpp"
#include "ssh/client/client.hpp"

namespace ssh::test {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string pattern(std::size_t n, std::size_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    return s;
}

// Writes 64 KiB pieces, each different, until told to stop.
struct Upload {
    std::string sent;
    bool stop = false;
    bool done = false;
    error_code ec;

    asio::awaitable<void> run(net::Conn& conn) {
        for (std::size_t seed = 0; !stop; ++seed) {
            const std::string piece = pattern(64 * 1024, seed);
            auto [ec_, n] = co_await asio::async_write(conn, asio::buffer(piece), kAwait);
            if (ec_) {
                ec = ec_;
                break;
            }
            sent += piece;
        }
        done = true;
    }
};

class ClientTest : public ::testing::Test {
protected:
    void connect(ServerOptions options, std::uint32_t window) {
        peer.emplace(io, std::move(options));
        peer->window = window;
        auto result = http_client_test::run(io, Client::connect(io.get_executor(), peer->address(), peer->client_config()));
        ASSERT_TRUE(result.ok()) << result.error().message();
        client = result.value();
    }

    // Channel number `id` (the client numbers them from 0), as a Conn.
    net::Conn open(std::uint32_t id) {
        auto result = http_client_test::run(io, client->open_direct_tcpip("origin.test", 80));
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
        EXPECT_TRUE(peer->server().has_channel(id));
        return result.ok() ? std::move(result.value()) : net::Conn();
    }

    // The connection's output is over its limit exactly when a write on a
    // channel with window to spare has to wait; a byte that goes is kept in
    // `sent`.
    static bool output_full(net::Conn& probe, std::string& sent) {
        error_code ec;
        if (probe.try_write_some(asio::buffer("p", 1), ec) == 1) sent += 'p';
        return ec == asio::error::would_block;
    }

    bool server_received(std::uint32_t id, const std::string& data) {
        return run_until(io, [&] { return peer->server().channel(id).received.size() >= data.size(); }) &&
               peer->server().channel(id).received == data;
    }

    asio::io_context io;
    std::optional<ScriptedPeer> peer;
    std::shared_ptr<Client> client;
};

// The server stops reading: the uploader's writes are held once a mebibyte
// of output waits, and go on, losing nothing, when the server reads again
// (no window adjust comes to wake them).
TEST_F(ClientTest, WritesHeldWhileTheOutputIsBackedUpGoOnWhenItDrains) {
    ServerOptions options;
    options.regrant_window = false;
    ASSERT_NO_FATAL_FAILURE(connect(options, 1u << 30));
    net::Conn uploading = open(0), probe = open(1);

    peer->pause_reading();
    Upload upload;
    asio::co_spawn(io, upload.run(uploading), asio::detached);
    std::string probed;
    ASSERT_TRUE(run_until(io, [&] { return output_full(probe, probed); }));
    upload.stop = true;
    peer->resume_reading();
    ASSERT_TRUE(run_until(io, [&] { return upload.done; }));
    EXPECT_FALSE(upload.ec) << upload.ec.message();
    EXPECT_TRUE(server_received(0, upload.sent)) << "sent " << upload.sent.size() << ", received "
                                                 << peer->server().channel(0).received.size();
    EXPECT_TRUE(server_received(1, probed));
    EXPECT_TRUE(peer->server().error().empty()) << peer->server().error();
}

// A write held at the output limit, closed: its handler runs once, aborted,
// and the connection no longer retries it when the output drains.
TEST_F(ClientTest, AWriteHeldAtTheOutputLimitCanBeClosed) {
    ServerOptions options;
    options.regrant_window = false;
    ASSERT_NO_FATAL_FAILURE(connect(options, 1u << 30));
    net::Conn uploading = open(0), probe = open(1), held = open(2);

    peer->pause_reading();
    Upload upload;
    asio::co_spawn(io, upload.run(uploading), asio::detached);
    std::string probed;
    ASSERT_TRUE(run_until(io, [&] { return output_full(probe, probed); }));
    int calls = 0;
    error_code held_ec;
    held.async_write_some(asio::buffer("never sent", 10), [&](error_code ec, std::size_t) {
        ++calls;
        held_ec = ec;
    });
    held.close();
    held = net::Conn();

    upload.stop = true;
    peer->resume_reading();
    ASSERT_TRUE(run_until(io, [&] { return upload.done && peer->server().channel(2).close_received; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(held_ec, asio::error::operation_aborted);
    EXPECT_EQ(peer->server().channel(2).received, "");
    EXPECT_TRUE(server_received(0, upload.sent));
}

// A channel closed by its owner: the server hears of it, and data the
// server sent for it before it learnt of the close reaches nobody, while
// the other channels go on.
TEST_F(ClientTest, DataForAClosedChannelReachesNobody) {
    ASSERT_NO_FATAL_FAILURE(connect({}, 2 * 1024 * 1024));
    net::Conn closed = open(0), other = open(1);
    closed.close();
    closed = net::Conn();
    ASSERT_TRUE(run_until(io, [&] { return peer->server().channel(0).close_received; }));
    peer->server().send_data(0, "late");
    peer->server().send_close(0);
    peer->server().send_data(1, "fresh");
    peer->flush();
    std::string got(16, '\0');
    auto [ec, n] = http_client_test::run(io, other.async_read_some(asio::buffer(got), kAwait));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got.substr(0, n), "fresh");
    EXPECT_TRUE(client->status().ok());
    EXPECT_TRUE(peer->server().error().empty()) << peer->server().error();
}

// A channel used after its owner closed it answers as a closed socket
// does: every operation fails with bad_descriptor, a handler runs once and
// never inside the call, and closing again is harmless.
TEST_F(ClientTest, AClosedChannelAnswersAsAClosedSocketDoes) {
    ASSERT_NO_FATAL_FAILURE(connect({}, 2 * 1024 * 1024));
    net::Conn conn = open(0);
    ASSERT_FALSE(conn.close());

    std::vector<error_code> done;
    char byte = 0;
    conn.async_read_some(asio::buffer(&byte, 1), [&](error_code ec, std::size_t n) {
        EXPECT_EQ(n, 0u);
        done.push_back(ec);
    });
    conn.async_write_some(asio::buffer("x", 1), [&](error_code ec, std::size_t n) {
        EXPECT_EQ(n, 0u);
        done.push_back(ec);
    });
    EXPECT_TRUE(done.empty());
    ASSERT_TRUE(run_until(io, [&] { return done.size() == 2; }));
    io.poll();
    EXPECT_EQ(done, (std::vector<error_code>{asio::error::bad_descriptor, asio::error::bad_descriptor}));

    error_code read_ec, write_ec;
    EXPECT_EQ(conn.try_read_some(asio::buffer(&byte, 1), read_ec), 0u);
    EXPECT_EQ(conn.try_write_some(asio::buffer("x", 1), write_ec), 0u);
    EXPECT_EQ(read_ec, asio::error::bad_descriptor);
    EXPECT_EQ(write_ec, asio::error::bad_descriptor);
    EXPECT_EQ(conn.close_write(), asio::error::bad_descriptor);
    EXPECT_FALSE(conn.close());
    EXPECT_TRUE(run_until(io, [&] { return peer->server().channel(0).close_received; }));
    EXPECT_EQ(peer->server().channel(0).received, "");
}

// One write of several buffers, many times the window: it goes out as the
// server grants window, never beyond it, and arrives whole and in order.
TEST_F(ClientTest, AWriteFarBeyondTheWindowIsPacedByIt) {
    ASSERT_NO_FATAL_FAILURE(connect({}, 100000));
    net::Conn conn = open(0);
    const std::array<std::string, 3> parts{pattern((1 << 20) + 1, 1), pattern(3 << 20, 2), pattern(12345, 3)};
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(parts[0]), asio::buffer(parts[1]), asio::buffer(parts[2])};
    std::optional<std::pair<error_code, std::size_t>> wrote;
    asio::async_write(conn, buffers, [&](error_code ec, std::size_t n) { wrote.emplace(ec, n); });
    ASSERT_TRUE(run_until(io, [&] { return wrote.has_value(); }));
    EXPECT_FALSE(wrote->first) << wrote->first.message();
    EXPECT_EQ(wrote->second, parts[0].size() + parts[1].size() + parts[2].size());
    EXPECT_TRUE(server_received(0, parts[0] + parts[1] + parts[2]));
    EXPECT_EQ(peer->server().channel(0).window_violations, 0u);
}

}  // namespace
}  // namespace ssh::test
