// A stream whose reads and writes always finish at once still lets the
// other tasks on its thread run.
#include <gtest/gtest.h>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>

#include "net/conn_io.hpp"

namespace net {
namespace {

// Always has bytes to give and room to take them.
class Endless final : public ConnImpl {
public:
    explicit Endless(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    asio::any_io_executor executor() override { return executor_; }
    void read_some(asio::mutable_buffer buffer, Handler handler) override {
        asio::post(executor_, asio::append(std::move(handler), error_code(), buffer.size()));
    }
    void write_some(const WriteBuffers& buffers, Handler handler) override {
        asio::post(executor_, asio::append(std::move(handler), error_code(), asio::buffer_size(buffers)));
    }
    std::size_t try_read_some(asio::mutable_buffer buffer, error_code& ec) override {
        ec = {};
        return buffer.size();
    }
    std::size_t try_write_some(asio::const_buffer buffer, error_code& ec) override {
        ec = {};
        return buffer.size();
    }
    error_code close_write() override { return {}; }
    error_code close() override { return {}; }

private:
    asio::any_io_executor executor_;
};

using Step = std::function<asio::awaitable<IoResult>(Conn&, Pacer&)>;

TEST(Pacer, AStreamThatNeverWaitsLetsOthersRun) {
    char buffer[32 * 1024];
    const struct {
        const char* name;
        Step step;
    } cases[] = {
        {"read_some", [&](Conn& c, Pacer& p) { return read_some(c, asio::buffer(buffer), p); }},
        {"write_all", [&](Conn& c, Pacer& p) { return write_all(c, asio::buffer(buffer), p); }},
    };
    constexpr int kLimit = 100000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Conn conn(std::make_unique<Endless>(io.get_executor()));
        int steps = 0;
        int steps_when_other_ran = -1;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                Pacer pacer;
                while (steps_when_other_ran < 0 && steps < kLimit) {
                    co_await c.step(conn, pacer);
                    ++steps;
                }
            },
            asio::detached);
        asio::post(io, [&] { steps_when_other_ran = steps; });
        io.run();
        EXPECT_GE(steps_when_other_ran, 0);
        EXPECT_LT(steps_when_other_ran, kLimit) << "the stream ran on and on";
    }
}

}  // namespace
}  // namespace net
