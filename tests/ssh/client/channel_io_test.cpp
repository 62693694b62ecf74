// One channel's reads and writes against a host that stands in for the SSH
// connection: what it is sent, what it is told was read, and when a write
// may go on are all the test's to see and decide.
#include <gtest/gtest.h>

#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <limits>
#include <string>
#include <vector>

#include "ssh/client/channel_io.hpp"

namespace ssh {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class FakeHost final : public ChannelHost {
public:
    explicit FakeHost(asio::io_context& io) : io_(io) {}

    // Takes up to `room` bytes, as the server's window would.
    std::size_t send_data(std::uint32_t, const net::ConnImpl::WriteBuffers& buffers, error_code& ec) override {
        ec = {};
        std::size_t n = 0;
        for (const auto& b : buffers) {
            const std::size_t take = std::min(b.size(), room - n);
            sent.append(static_cast<const char*>(b.data()), take);
            n += take;
        }
        room -= n;
        if (n == 0) ec = asio::error::would_block;
        return n;
    }
    void write_tried(ChannelIo&, bool blocked) override { tries.push_back(blocked); }
    bool writes_waiting() const override { return others_waiting; }
    void consumed(std::uint32_t, std::size_t n) override { credited += n; }
    void send_eof(std::uint32_t) override { ++eofs; }
    void release(ChannelIo&) override { ++releases; }
    void complete(net::ConnImpl::Handler handler, error_code ec, std::size_t n) override {
        asio::post(io_, asio::append(std::move(handler), ec, n));
    }

    std::size_t room = std::numeric_limits<std::size_t>::max();
    bool others_waiting = false;
    std::string sent;
    std::vector<bool> tries;  // write_tried's `blocked`, in order
    std::size_t credited = 0;
    int eofs = 0;
    int releases = 0;

private:
    asio::io_context& io_;
};

// Every completion of one handler.
struct Outcome {
    int calls = 0;
    error_code ec;
    std::size_t n = 0;
    net::ConnImpl::Handler handler() {
        return [this](error_code e, std::size_t count) {
            ++calls;
            ec = e;
            n = count;
        };
    }
};

class ChannelIoTest : public ::testing::Test {
protected:
    void write(const std::string& text, Outcome& out) {
        io_->start_write(net::ConnImpl::WriteBuffers{asio::buffer(text)}, out.handler());
        settle();
    }
    void read(std::string& into, Outcome& out) {
        io_->start_read(asio::buffer(into), out.handler());
        settle();
    }
    void settle() {
        io.restart();
        io.run();
    }

    asio::io_context io;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(io);
    std::shared_ptr<ChannelIo> io_ = std::make_shared<ChannelIo>(host, 7, io.get_executor());
};

// A write the connection cannot take waits, unfinished, and a direct write
// gives way to it; it goes on when retried with room.
TEST_F(ChannelIoTest, BlockedWriteWaitsUntilRetriedWithRoom) {
    host->room = 0;
    Outcome out;
    const std::string text = "hello, world";
    write(text, out);
    EXPECT_EQ(out.calls, 0);
    EXPECT_EQ(host->tries, std::vector<bool>{true});
    error_code ec;
    EXPECT_EQ(io_->try_write_some(asio::buffer("x", 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    host->room = 5;
    io_->try_write();
    settle();
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.ec);
    EXPECT_EQ(out.n, 5u);
    EXPECT_EQ(host->sent, "hello");
    EXPECT_EQ(host->tries, (std::vector<bool>{true, false}));

    // Writes of other channels waiting for the output go first.
    host->room = 100;
    host->others_waiting = true;
    EXPECT_EQ(io_->try_write_some(asio::buffer("x", 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);
    host->others_waiting = false;
    EXPECT_EQ(io_->try_write_some(asio::buffer("x", 1), ec), 1u);
    EXPECT_EQ(host->sent, "hellox");
}

// close() ends a pending read and a pending write once each, with
// operation_aborted, and lets the host forget the channel; nothing that
// happens afterwards completes them again.
TEST_F(ChannelIoTest, CloseAbortsPendingReadAndWriteOnce) {
    host->room = 0;
    Outcome reading, writing;
    std::string buffer(16, '\0');
    read(buffer, reading);
    write("stuck", writing);
    ASSERT_EQ(reading.calls + writing.calls, 0);

    io_->close();
    host->room = 100;
    io_->on_data(as_bytes(std::string_view("late")));
    io_->try_write();
    io_->on_close();
    io_->on_connection_end(sys::Error("gone"));
    settle();
    EXPECT_EQ(reading.calls, 1);
    EXPECT_EQ(reading.ec, asio::error::operation_aborted);
    EXPECT_EQ(writing.calls, 1);
    EXPECT_EQ(writing.ec, asio::error::operation_aborted);
    EXPECT_EQ(host->releases, 1);
    EXPECT_EQ(host->sent, "");

    // Later operations fail at once.
    Outcome after;
    write("more", after);
    EXPECT_EQ(after.calls, 1);
    EXPECT_EQ(after.ec, asio::error::eof);
    EXPECT_EQ(host->sent, "");
}

// Data reaches the reader in order whether it lands in a waiting read or is
// held for a later one, each byte is credited back once as it is read, and
// end of file comes only after the held bytes.
TEST_F(ChannelIoTest, DataIsReadInOrderAndCreditedOnceAsItIsTaken) {
    Outcome first;
    std::string small(4, '\0');
    read(small, first);
    io_->on_data(as_bytes(std::string_view("abcdefghij")));
    io_->on_data(as_bytes(std::string_view("klm")));
    io_->on_eof();
    settle();
    ASSERT_EQ(first.calls, 1);
    EXPECT_EQ(small.substr(0, first.n), "abcd");
    EXPECT_EQ(host->credited, 4u);

    std::string got = small.substr(0, first.n);
    error_code ec;
    char three[3];
    const std::size_t n = io_->try_read_some(asio::buffer(three), ec);
    EXPECT_FALSE(ec);
    got.append(three, n);
    for (;;) {
        Outcome next;
        std::string rest(64, '\0');
        read(rest, next);
        ASSERT_EQ(next.calls, 1);
        if (next.ec) {
            EXPECT_EQ(next.ec, asio::error::eof);
            break;
        }
        got += rest.substr(0, next.n);
    }
    EXPECT_EQ(got, "abcdefghijklm");
    EXPECT_EQ(host->credited, got.size());
}

}  // namespace
}  // namespace ssh
