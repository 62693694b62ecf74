// Accepting when the process has no descriptor left for the connection: the
// listener pauses and tries again, and serves the waiting client once
// descriptors are free, where an error taken for a lasting one would end it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "server_fixture.hpp"
#include "sys/error.hpp"

namespace {

namespace asio = boost::asio;
using http_server_test::RawClient;
using http_server_test::TestServer;

// Standard error, where the server logs, read through a pipe while it lives.
class StderrCapture {
public:
    StderrCapture() {
        if (::pipe(pipe_) != 0) throw std::runtime_error("pipe");
        saved_ = ::dup(2);
        ::dup2(pipe_[1], 2);
    }
    ~StderrCapture() {
        ::dup2(saved_, 2);
        for (int fd : {saved_, pipe_[0], pipe_[1]}) ::close(fd);
    }
    // Reads until `text` has been written, at most ten seconds.
    bool wait_for(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (captured.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{pipe_[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(pipe_[0], buffer, sizeof buffer);
            if (n > 0) captured.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    std::string captured;

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

// Every descriptor the process may have, taken, under a lowered limit; all
// given back, and the limit restored, at the end.
class DescriptorsTaken {
public:
    DescriptorsTaken() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free) + 16;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held_.push_back(fd);
        exhausted = errno == EMFILE;
    }
    ~DescriptorsTaken() { give_back(); }
    // One descriptor free again.
    void give_one() {
        ::close(held_.back());
        held_.pop_back();
    }
    void give_back() {
        for (int fd : held_) ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted = false;

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST(AcceptBackoff, NoDescriptorsPausesAcceptingUntilSomeAreFree) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan probes memory through a pipe of its own: with no descriptor
    // free it reports type errors that are not there.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    TestServer server([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        co_await w.write(asio::buffer(std::string_view("served")));
    });
    StderrCapture log;
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.exhausted);
    // The client's socket takes the last descriptor, so the server has none
    // for its side of the connection.
    taken.give_one();
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string reason = sys::error_text(asio::error::no_descriptors);
    ASSERT_TRUE(log.wait_for("http: Accept error: " + reason + "; retrying in 10ms")) << log.captured;

    taken.give_back();
    const std::string response = client.read_response();
    EXPECT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n") << response;
    EXPECT_NE(response.find("served"), std::string::npos) << response;
}

}  // namespace
