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

// An operating-system or Asio error with the text the system gives for it.
Error from_error_code(const boost::system::error_code& ec);

// Success, or the error that stopped it. There is no conversion to bool:
// ok() says which, so a test never reads backwards.
class Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

// Either a value or an error, never both.
template <class T>
class Result {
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
