#pragma once
// One "direct-tcpip" channel as an Asio byte stream: async_read_some and
// async_write_some in the AsyncReadStream/AsyncWriteStream shape, so Beast,
// asio::ssl::stream and plain copy loops run over it, plus half-close. The
// stream is a handle on the channel's ChannelIo; closing or destroying it
// ends the channel.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <memory>

namespace ssh {

class ChannelIo;

class Channel {
public:
    using executor_type = boost::asio::any_io_executor;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using WriteBuffers = std::array<boost::asio::const_buffer, 8>;

    Channel() = default;
    Channel(std::shared_ptr<ChannelIo> io, executor_type executor) : io_(std::move(io)), executor_(std::move(executor)) {}
    Channel(Channel&&) noexcept = default;
    Channel& operator=(Channel&& other) noexcept;
    ~Channel();

    executor_type get_executor() const { return executor_; }

    // Data as it arrives; end of file after the server's EOF or CLOSE, or
    // after the connection ended, once buffered bytes are read.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) { start_read(b, Handler(std::move(handler))); },
            token, first_buffer(buffers));
    }

    // Sends what the server's window allows; waits while it is used up.
    // Fails with end of file after close_write() or close(), or once the
    // channel or the connection has ended.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        WriteBuffers slots{};
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n < slots.size(); ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() > 0) slots[n++] = b;
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const WriteBuffers& s) { start_write(s, Handler(std::move(handler))); }, token,
            slots);
    }

    // What a read or write can do at once, without waiting: bytes moved, end
    // of file or another error, or would_block (then use the async form).
    std::size_t try_read_some(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
    std::size_t try_write_some(boost::asio::const_buffer buffer, boost::system::error_code& ec);

    // Half-close: SSH_MSG_CHANNEL_EOF; reading goes on.
    boost::system::error_code close_write();
    // SSH_MSG_CHANNEL_CLOSE; pending operations end with operation_aborted.
    boost::system::error_code close();

private:
    template <class MutableBuffers>
    static boost::asio::mutable_buffer first_buffer(const MutableBuffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }

    void start_read(boost::asio::mutable_buffer buffer, Handler handler);
    void start_write(const WriteBuffers& buffers, Handler handler);
    // Completes an operation on a closed stream with bad_descriptor.
    void fail_closed(Handler handler);

    std::shared_ptr<ChannelIo> io_;  // null once closed
    executor_type executor_;
};

}  // namespace ssh
