#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.hpp"

namespace {

// Runs fn in a child whose stderr is a pipe; returns what it wrote and its exit status.
std::pair<std::string, int> capture_stderr(void (*fn)()) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        fn();
        std::_Exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Logger, RecordLayout) {
    setenv("TZ", "UTC", 1);
    tzset();
    const std::time_t t = 1709647629;  // 2024-03-05 14:07:09 UTC
    EXPECT_EQ(logging::format_record(t, logging::Level::Debug, "close",
                                     {{"url", "//192.0.2.10:443"}, {"after", "12s"}, {"up", "3KB"}, {"down", "1MB"}}),
              "2024/03/05 14:07:09 DEBUG close url=//192.0.2.10:443 after=12s up=3KB down=1MB\n");
    // The message is never quoted; attribute values are when they need it.
    EXPECT_EQ(logging::format_record(t, logging::Level::Error, "round-trip", {{"reason", "ssh: rejected: x (y)"}}),
              "2024/03/05 14:07:09 ERROR round-trip reason=\"ssh: rejected: x (y)\"\n");
    EXPECT_EQ(logging::format_record(t, logging::Level::Warn, "a message with blanks", {}),
              "2024/03/05 14:07:09 WARN a message with blanks\n");
}

TEST(Logger, ThresholdDropsLowerLevels) {
    auto [out, status] = capture_stderr([] {
        logging::set_threshold(logging::Level::Info);
        logging::debug("hidden");
        logging::info("shown");
        logging::set_threshold(logging::Level::Debug);
        logging::debug("now shown");
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO shown\n)")));
    EXPECT_NE(out.find(" DEBUG now shown\n"), std::string::npos);
}

TEST(Logger, FatalWritesDatedLineWithoutLevelAndExitsOne) {
    auto [out, status] = capture_stderr([] { logging::fatal("listen tcp: address ::1:8080: too many colons in address"); });
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp: address ::1:8080: too many colons in address\n)")));
}

TEST(Logger, ConcurrentLinesNeverMix) {
    auto [out, status] = capture_stderr([] {
        logging::set_threshold(logging::Level::Info);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t] {
                const std::string value(3000, static_cast<char>('a' + t));
                for (int i = 0; i < 200; ++i) logging::info("line", {{"v", value}});
            });
        for (auto& th : threads) th.join();
    });
    EXPECT_EQ(status, 0);
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO line v=([a-h])\1{2999})");
    std::size_t count = 0, start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        ASSERT_TRUE(std::regex_match(out.substr(start, end - start), line)) << "mixed line " << count;
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, 8u * 200u);
}

TEST(Logger, ClosedStderrDoesNotStopTheProgram) {
    auto [out, status] = capture_stderr([] {
        close(STDERR_FILENO);
        logging::error("nobody reads this");
        std::_Exit(7);
    });
    EXPECT_EQ(status, 7);
}

}  // namespace
