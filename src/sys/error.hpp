#pragma once
// Errors are values: a message text, exactly as the user will read it, and
// whether the failure was a time-out. Platform errors pass through unchanged.
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sys {

class Error {
public:
    explicit Error(std::string message, bool timeout = false)
        : message_(std::move(message)), timeout_(timeout) {}

    const std::string& message() const { return message_; }
    bool timeout() const { return timeout_; }

private:
    std::string message_;
    bool timeout_;
};

// The system's own text for an error code. On Windows an operating-system
// code (file, socket, name lookup) reads as FormatMessageW words it, in the
// user's language; other codes, and every code elsewhere, as their category
// words them.
std::string error_text(const boost::system::error_code& ec);

// The same text as it reads at the end of a chain of errors ("listen tcp
// 127.0.0.1:80: bind: address already in use"): POSIX's capitalised phrases
// start in lower case there; Windows' texts are sentences and stay as they are.
std::string reason_text(const boost::system::error_code& ec);

// An operating-system or Asio error with the text the system gives for it.
Error from_error_code(const boost::system::error_code& ec);

// Success, or the error that stopped it. Like Result, it tests true on
// success, and dropping one unread is a warning: a caller that has no use
// for it says so with a cast to void and a comment.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

// Either a value or an error, never both.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace sys
