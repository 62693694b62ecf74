#include "ssh/client/channel.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "ssh/client/channel_core.hpp"
#include "ssh/client/client.hpp"

namespace ssh {

namespace asio = boost::asio;
using boost::system::error_code;

Channel& Channel::operator=(Channel&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
        executor_ = std::move(other.executor_);
    }
    return *this;
}

Channel::~Channel() { close(); }

void Channel::start_read(asio::mutable_buffer buffer, Handler handler) {
    if (!core_ || core_->closed) {
        asio::post(get_executor(), asio::append(std::move(handler), error_code(asio::error::bad_descriptor), 0));
        return;
    }
    if (buffer.size() == 0) {
        asio::post(get_executor(), asio::append(std::move(handler), error_code(), 0));
        return;
    }
    core_->read_handler.emplace(std::move(handler));
    core_->read_buffer = buffer;
    core_->client->finish_read(*core_);
}

void Channel::start_write(const WriteBuffers& buffers, Handler handler) {
    if (!core_ || core_->closed) {
        asio::post(get_executor(), asio::append(std::move(handler), error_code(asio::error::bad_descriptor), 0));
        return;
    }
    if (asio::buffer_size(buffers) == 0) {
        asio::post(get_executor(), asio::append(std::move(handler), error_code(), 0));
        return;
    }
    core_->write_handler.emplace(std::move(handler));
    core_->write_buffers = buffers;
    core_->client->try_write(*core_);
}

std::size_t Channel::try_read_some(asio::mutable_buffer buffer, error_code& ec) {
    ec = {};
    if (!core_ || core_->closed) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    if (buffer.size() == 0) return 0;
    // A pending read comes first.
    if (core_->read_handler) {
        ec = asio::error::would_block;
        return 0;
    }
    return core_->client->take_received(*core_, buffer, ec);
}

std::size_t Channel::try_write_some(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    if (!core_ || core_->closed) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    if (buffer.size() == 0) return 0;
    // A pending write, or writers of other channels waiting for the output
    // to drain, come first.
    if (core_->write_handler || !core_->client->blocked_writers_.empty()) {
        ec = asio::error::would_block;
        return 0;
    }
    return core_->client->send_now(*core_, WriteBuffers{buffer}, ec);
}

error_code Channel::close_write() {
    if (!core_ || core_->closed) return asio::error::bad_descriptor;
    if (!core_->write_closed) {
        core_->write_closed = true;
        core_->client->session_.send_eof(core_->id);
        core_->client->kick_writer();
    }
    return {};
}

error_code Channel::close() {
    if (!core_ || core_->closed) return {};
    ChannelCore& core = *core_;
    core.closed = true;
    core.eof = true;
    core.write_closed = true;
    const auto ex = get_executor();
    if (core.read_handler) {
        auto h = std::move(*core.read_handler);
        core.read_handler.reset();
        asio::post(ex, asio::append(std::move(h), error_code(asio::error::operation_aborted), 0));
    }
    if (core.write_handler) {
        auto h = std::move(*core.write_handler);
        core.write_handler.reset();
        asio::post(ex, asio::append(std::move(h), error_code(asio::error::operation_aborted), 0));
    }
    core.client->forget(core);
    core_.reset();
    return {};
}

}  // namespace ssh
