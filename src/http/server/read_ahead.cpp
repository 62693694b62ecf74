#include "http/server/read_ahead.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

// The read's handler. Destroyed unrun (the event loop shut down), it lets go
// of the request waiting to take the read, which would otherwise keep the
// connection, and this with it, alive for good.
class ReadAhead::Done {
public:
    explicit Done(std::shared_ptr<ReadAhead> self) : self_(std::move(self)) {}
    Done(Done&&) = default;
    Done& operator=(Done&&) = default;
    ~Done() {
        if (self_) self_->taker_.reset();
    }
    void operator()(error_code ec, std::size_t n) {
        const auto self = std::move(self_);
        self->finished(ec, n);
    }

private:
    std::shared_ptr<ReadAhead> self_;
};

void ReadAhead::start(asio::ip::tcp::socket& socket, std::shared_ptr<Cancellation> watched) {
    watched_ = std::move(watched);
    if (running_) {
        // Bytes of a next request already ended the watch; an end read
        // before them still belongs to this request.
        if (result_ && result_->first) finished(result_->first, result_->second);
        return;
    }
    running_ = true;
    result_.reset();
    // The handler keeps this alive: the connection may be gone before the
    // read ends (its socket closed, the read aborted).
    socket.async_read_some(asio::buffer(bytes_), Done(shared_from_this()));
}

void ReadAhead::finished(error_code ec, std::size_t n) {
    result_ = Result{ec, n};
    if (ec && ec != asio::error::operation_aborted && watched_) watched_->cancel();
    watched_.reset();
    if (taker_) {
        auto taker = std::move(*taker_);
        taker_.reset();
        // The taker resumes now, in this turn: the next request is served
        // without another trip round the event loop.
        const auto executor = asio::get_associated_executor(taker);
        asio::dispatch(executor, asio::append(std::move(taker), ec, n));
    }
}

void ReadAhead::cancel(asio::ip::tcp::socket& socket) {
    if (!running_ || result_) return;
    error_code ignored;
    socket.cancel(ignored);
}

asio::awaitable<ReadAhead::Result> ReadAhead::take() {
    if (!result_) {
        auto token = asio::as_tuple(asio::use_awaitable);
        co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
            [this](auto handler) { taker_.emplace(std::move(handler)); }, token);
    }
    running_ = false;
    co_return *result_;
}

}  // namespace http
