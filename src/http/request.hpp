#pragma once
// A parsed client request as the handler sees it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/header.hpp"
#include "http/url.hpp"

namespace http {

using boost::system::error_code;

// The request body as a stream; at its end a read gives boost::asio::error::eof.
class Body {
public:
    virtual ~Body() = default;
    virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer buffer) = 0;
    // What a read can give without waiting: bytes, end of stream or another
    // error, or would_block when it would have to wait (the default: a body
    // that cannot tell always says so).
    virtual std::size_t try_read_some(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
    // The reader is gone: a read under way ends, and so does the stream's
    // source where that frees something (an upstream connection).
    virtual void cancel() {}
};

// Whether the client is still there for the answer. The HTTP server cancels
// a request whose client leaves while it is served; whoever waits on the
// client's behalf (a round trip) registers what ends that wait.
class Cancellation {
public:
    bool cancelled() const { return cancelled_; }
    // f runs once when the request is cancelled, at once if it already is;
    // it must be removed with reset() before what it refers to is gone.
    void on_cancel(std::function<void()> f) {
        if (cancelled_) {
            f();
            return;
        }
        on_cancel_ = std::move(f);
    }
    void reset() { on_cancel_ = nullptr; }
    void cancel() {
        if (cancelled_) return;
        cancelled_ = true;
        if (auto f = std::move(on_cancel_)) f();
    }

private:
    bool cancelled_ = false;
    std::function<void()> on_cancel_;
};

// Runs f if the request is cancelled while this lives; a request without a
// cancellation (nullptr) is never cancelled.
class OnCancel {
public:
    OnCancel(Cancellation* cancellation, std::function<void()> f) : cancellation_(cancellation) {
        if (cancellation_) cancellation_->on_cancel(std::move(f));
    }
    ~OnCancel() {
        if (cancellation_) cancellation_->reset();
    }
    OnCancel(const OnCancel&) = delete;
    OnCancel& operator=(const OnCancel&) = delete;

private:
    Cancellation* cancellation_;
};

struct Request {
    std::string method;      // as sent, case-sensitive
    std::string raw_target;  // the request-target of the request line
    Url url;
    std::string proto;       // "HTTP/1.1"
    int proto_major = 1;
    int proto_minor = 1;
    Header header;
    std::string host;        // the URL's host for absolute-form, else the Host field
    // Framing of the body; these are not headers, so clearing the header map
    // leaves them in force.
    std::int64_t content_length = 0;  // -1: unknown length (chunked)
    bool chunked = false;
    bool close = false;      // the client asked to close its connection
    Body* body = nullptr;    // never null while the handler runs
    // Set by the HTTP server while it watches for the client leaving; null
    // for a request nothing cancels.
    std::shared_ptr<Cancellation> cancellation;
};

}  // namespace http
