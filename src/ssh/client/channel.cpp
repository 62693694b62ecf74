#include "ssh/client/channel.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "ssh/client/channel_io.hpp"

namespace ssh {

namespace asio = boost::asio;
using boost::system::error_code;

Channel& Channel::operator=(Channel&& other) noexcept {
    if (this != &other) {
        close();
        io_ = std::move(other.io_);
        executor_ = std::move(other.executor_);
    }
    return *this;
}

Channel::~Channel() { close(); }

void Channel::start_read(asio::mutable_buffer buffer, Handler handler) {
    if (!io_) return fail_closed(std::move(handler));
    io_->start_read(buffer, std::move(handler));
}

void Channel::start_write(const WriteBuffers& buffers, Handler handler) {
    if (!io_) return fail_closed(std::move(handler));
    io_->start_write(buffers, std::move(handler));
}

void Channel::fail_closed(Handler handler) {
    asio::post(get_executor(), asio::append(std::move(handler), error_code(asio::error::bad_descriptor), 0));
}

std::size_t Channel::try_read_some(asio::mutable_buffer buffer, error_code& ec) {
    if (!io_) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    return io_->try_read_some(buffer, ec);
}

std::size_t Channel::try_write_some(asio::const_buffer buffer, error_code& ec) {
    if (!io_) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    return io_->try_write_some(buffer, ec);
}

error_code Channel::close_write() {
    if (!io_) return asio::error::bad_descriptor;
    return io_->close_write();
}

error_code Channel::close() {
    if (!io_) return {};
    io_->close();
    io_.reset();
    return {};
}

}  // namespace ssh
