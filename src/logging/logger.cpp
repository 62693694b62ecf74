/*
 * Formats log lines and writes them to standard error. A record below the threshold is dropped
 * before any formatting is done. The others are built in full outside the lock, with the time text
 * cached per thread, and meet in write_all, which holds the lock just for the write. Dated lines
 * and the fatal exit take the same path but skip the threshold.
 */
#include "logging/logger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logging/quote.hpp"
#include "sys/console.hpp"
#include "sys/calendar.hpp"

namespace logging {
namespace {

std::atomic<int> g_threshold{static_cast<int>(Level::Info)};
std::mutex g_write_lock;

void write_all(std::string_view line) {
    std::lock_guard lock(g_write_lock);
    sys::write_stderr(line);
}

}  // namespace

void set_threshold(Level level) { g_threshold.store(static_cast<int>(level)); }

// Relaxed order is enough: the threshold is a lone number and no other data is published through
// it.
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

const std::string& format_time(std::time_t when) {
    // Every request logs a line: each second's text is made once.
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    if (when != formatted) {
        const std::tm tm = sys::local_time(when);
        char buf[64];  // room for any int in every field
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as "2024/01".
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        text = buf;
        formatted = when;
    }
    return text;
}

std::string format_record(std::time_t when, Level level, std::string_view message,
                          std::initializer_list<Attr> attrs) {
    std::string line;
    line.reserve(160);  // a request's line, in one allocation
    line += format_time(when);
    line += ' ';
    line += level_word(level);
    line += ' ';
    line += message;
    for (const Attr& a : attrs) {
        line += ' ';
        // Keys follow the quoting rule of values, so a blank or '=' in a key cannot split the
        // pair.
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
    std::string line(format_time(std::time(nullptr)));
    line += ' ';
    line += text;
    line += '\n';
    write_all(line);
}

void fatal(std::string_view text) {
    write_line(text);
    // _Exit does not promise to flush open streams, so text still buffered for stdout could be
    // lost without this.
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace logging
