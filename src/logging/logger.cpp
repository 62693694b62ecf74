#include "logging/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logging/quote.hpp"

namespace logging {
namespace {

std::atomic<int> g_threshold{static_cast<int>(Level::Info)};
std::mutex g_write_lock;

void write_all(std::string_view line) {
    std::lock_guard lock(g_write_lock);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed or full stderr must never take the proxy down
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void set_threshold(Level level) { g_threshold.store(static_cast<int>(level)); }

bool enabled(Level level) { return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed); }

std::string_view level_word(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string format_time(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[64];  // room for any int in every field
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string format_record(std::time_t when, Level level, std::string_view message,
                          std::initializer_list<Attr> attrs) {
    std::string line = format_time(when);
    line += ' ';
    line += level_word(level);
    line += ' ';
    line += message;
    for (const Attr& a : attrs) {
        line += ' ';
        append_value(line, a.key);
        line += '=';
        append_value(line, a.value);
    }
    line += '\n';
    return line;
}

void log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
    if (!enabled(level)) return;
    write_all(format_record(std::time(nullptr), level, message, attrs));
}

void write_line(std::string_view text) {
    std::string line = format_time(std::time(nullptr));
    line += ' ';
    line += text;
    line += '\n';
    write_all(line);
}

void fatal(std::string_view text) {
    write_line(text);
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace logging
