#pragma once
// The read of a client's next bytes, started once a request is in and left
// running while it is served. One read both notices a client that leaves
// (and cancels the request) and brings the next request: serving sets up no
// wait of its own for the client, and the next request needs no fresh read.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "http/request.hpp"

namespace http {

class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
public:
    static constexpr std::size_t kSize = 16 * 1024;
    using Result = std::pair<boost::system::error_code, std::size_t>;

    // Reads into bytes() unless a read is already running; a client that
    // leaves before it is taken cancels the request watched.
    void start(boost::asio::ip::tcp::socket& socket, std::shared_ptr<Cancellation> watched);
    // The request is over: a client leaving no longer concerns it.
    void stop_watching() { watched_.reset(); }
    // Ends a read still waiting for bytes (it finishes with
    // operation_aborted); one that brought bytes keeps them for take().
    void cancel(boost::asio::ip::tcp::socket& socket);
    // A read was started and its bytes are not taken yet.
    bool running() const { return running_; }
    // What the read brought (at once if it is in), its bytes in bytes().
    boost::asio::awaitable<Result> take();
    const char* bytes() const { return bytes_.data(); }

private:
    class Done;
    void finished(boost::system::error_code ec, std::size_t n);

    std::array<char, kSize> bytes_;
    bool running_ = false;
    std::optional<Result> result_;
    std::shared_ptr<Cancellation> watched_;
    std::optional<boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>> taker_;
};

}  // namespace http
