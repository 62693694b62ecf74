#pragma once
// A connection whose concrete kind is hidden: a TCP socket in tests, a
// forwarded SSH channel in the program. It models Asio's AsyncReadStream and
// AsyncWriteStream, so Beast and asio::ssl::stream run over it unchanged, and
// adds the half-close that tunnels need.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <memory>

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

class ConnImpl {
public:
    using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;
    using WriteBuffers = std::array<asio::const_buffer, 8>;

    virtual ~ConnImpl() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual void read_some(asio::mutable_buffer buffer, Handler handler) = 0;
    // Unused slots are empty buffers.
    virtual void write_some(const WriteBuffers& buffers, Handler handler) = 0;
    // What a read or write can do at once: bytes moved, end of file or
    // another error, or would_block (then the async form waits). By default
    // nothing is done at once.
    virtual std::size_t try_read_some(asio::mutable_buffer buffer, error_code& ec);
    virtual std::size_t try_write_some(asio::const_buffer buffer, error_code& ec);
    // Ends the sending direction; reading goes on.
    virtual error_code close_write() = 0;
    virtual error_code close() = 0;
};

class Conn {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = Conn;

    Conn() = default;
    explicit Conn(std::unique_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

    executor_type get_executor() { return impl_->executor(); }
    lowest_layer_type& lowest_layer() { return *this; }
    bool is_open() const { return impl_ != nullptr; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) { impl_->read_some(b, std::move(handler)); }, token,
            first_buffer(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        ConnImpl::WriteBuffers slots{};
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < slots.size();
             ++it) {
            asio::const_buffer b(*it);
            if (b.size() > 0) slots[n++] = b;
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConnImpl::WriteBuffers& s) { impl_->write_some(s, std::move(handler)); },
            token, slots);
    }

    std::size_t try_read_some(asio::mutable_buffer buffer, error_code& ec) { return impl_->try_read_some(buffer, ec); }
    std::size_t try_write_some(asio::const_buffer buffer, error_code& ec) { return impl_->try_write_some(buffer, ec); }

    error_code close_write() { return impl_->close_write(); }
    error_code close() { return impl_ ? impl_->close() : error_code{}; }

private:
    template <class MutableBuffers>
    static asio::mutable_buffer first_buffer(const MutableBuffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }

    std::unique_ptr<ConnImpl> impl_;
};

}  // namespace net
