#pragma once
// The process-wide levelled logger. Every line goes to standard error in one
// write: "YYYY/MM/DD HH:MM:SS LEVEL message key=value ...".
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute of a record. Errors are passed as their message text.
struct Attr {
    std::string_view key;
    std::string_view value;
};

// The threshold is set once at start; records below it are dropped.
void set_threshold(Level level);
bool enabled(Level level);

void log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void debug(std::string_view m, std::initializer_list<Attr> a = {}) { log(Level::Debug, m, a); }
inline void info(std::string_view m, std::initializer_list<Attr> a = {}) { log(Level::Info, m, a); }
inline void warn(std::string_view m, std::initializer_list<Attr> a = {}) { log(Level::Warn, m, a); }
inline void error(std::string_view m, std::initializer_list<Attr> a = {}) { log(Level::Error, m, a); }

// A dated line without level word: the fatal exit and diagnostics of the HTTP
// server go through here, sharing the lock with the levelled records.
void write_line(std::string_view text);

// Writes the dated line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view text);

// Pure formatting, exposed for tests. The time's text is the thread's own,
// valid until its next call.
const std::string& format_time(std::time_t when);
std::string format_record(std::time_t when, Level level, std::string_view message,
                          std::initializer_list<Attr> attrs);
std::string_view level_word(Level level);

}  // namespace logging
