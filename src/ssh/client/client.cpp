#include "ssh/client/client.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <sstream>

#include "ssh/client/channel_core.hpp"
#include "sys/host_port.hpp"
#include "sys/socket_options.hpp"

namespace ssh {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Channel writes wait while this much sealed output is still unsent, so a
// fast writer cannot pile up memory behind a slow socket.
constexpr std::size_t kOutputHighWater = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

template <class Handler>
void complete(asio::any_io_executor ex, Handler&& h, error_code ec, std::size_t n) {
    asio::post(ex, asio::append(std::forward<Handler>(h), ec, n));
}

}  // namespace

asio::awaitable<sys::Result<std::shared_ptr<Client>>> Client::connect(asio::any_io_executor executor,
                                                                     std::string address, SessionConfig config) {
    auto split = sys::split_host_port(address);
    if (!split) co_return sys::Error("dial tcp: " + split.error().message());
    auto port = sys::parse_port(split->port);
    if (!port) co_return sys::Error("dial tcp: address " + address + ": invalid port");

    asio::ip::tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(split->host, std::to_string(port.value()),
                                                             asio::ip::resolver_base::numeric_service, kAwait);
    if (rec) co_return sys::Error("dial tcp: lookup " + split->host + ": " + rec.message());

    asio::ip::tcp::socket socket(executor);
    error_code cec;
    std::string tried;
    for (const auto& entry : endpoints) {
        socket = asio::ip::tcp::socket(executor);
        std::tie(cec) = co_await socket.async_connect(entry.endpoint(), kAwait);
        if (!cec) break;
        std::ostringstream ep;
        ep << entry.endpoint();
        tried = ep.str();
    }
    if (cec) co_return sys::Error("dial tcp " + tried + ": connect: " + cec.message(), cec == asio::error::timed_out);
    sys::set_stream_options(socket);

    auto client = std::make_shared<Client>(std::move(socket), std::move(config));
    asio::co_spawn(executor, client->read_loop(), asio::detached);
    asio::co_spawn(executor, client->write_loop(), asio::detached);
    if (!client->session_.authenticated() && !client->session_.ended())
        co_await client->handshake_signal_.async_wait(kAwait);
    if (client->session_.ended()) co_return client->session_.status().error();
    co_return client;
}

Client::Client(asio::ip::tcp::socket socket, SessionConfig config)
    : socket_(std::move(socket)),
      session_(std::move(config), *this),
      handshake_signal_(socket_.get_executor(), asio::steady_timer::time_point::max()) {}

Client::~Client() = default;

asio::awaitable<void> Client::read_loop() {
    auto self = shared_from_this();
    while (!session_.ended()) {
        auto buffer = session_.prepare_input(kReadChunk);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
        if (ec) {
            session_.input_ended(sys::from_error_code(ec));
            break;
        }
        session_.commit_input(n);
        kick_writer();
    }
    kick_writer();
}

asio::awaitable<void> Client::write_loop() {
    auto self = shared_from_this();
    for (;;) {
        if (!session_.has_output()) {
            if (session_.ended()) break;
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [this](auto handler) { writer_wake_.emplace(std::move(handler)); }, asio::use_awaitable);
            continue;
        }
        session_.take_output(write_buffer_);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(write_buffer_), kAwait);
        if (ec) {
            session_.input_ended(sys::from_error_code(ec));
            break;
        }
        retry_writes();
    }
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void Client::kick_writer() {
    if (!writer_wake_) return;
    auto wake = std::move(*writer_wake_);
    writer_wake_.reset();
    asio::post(socket_.get_executor(), std::move(wake));
}

void Client::on_authenticated() { handshake_signal_.cancel(); }

void Client::on_connection_end(const sys::Error&) {
    handshake_signal_.cancel();
    for (auto& [id, weak] : channels_) {
        auto core = weak.lock();
        if (!core) continue;
        core->eof = true;
        core->write_closed = true;
        if (!core->open_done) {
            core->open_done = true;
            core->open_result = session_.status();
            core->open_signal.cancel();
        }
        finish_read(*core);
        try_write(*core);
    }
    // The writer flushes nothing more and closes the socket.
    kick_writer();
    error_code ignored;
    socket_.cancel(ignored);
}

void Client::on_channel_open(std::uint32_t id, const sys::Status& result) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    auto core = it->second.lock();
    if (!core) return;
    core->open_done = true;
    core->open_result = result;
    core->open_signal.cancel();
}

void Client::on_channel_data(std::uint32_t id, ByteView data) {
    auto it = channels_.find(id);
    auto core = it == channels_.end() ? nullptr : it->second.lock();
    if (!core) {
        session_.consumed(id, data.size());
        return;
    }
    // Straight into a waiting reader's buffer when nothing is queued ahead.
    if (core->read_handler && core->available() == 0) {
        const std::size_t n = std::min(data.size(), core->read_buffer.size());
        std::memcpy(core->read_buffer.data(), data.data(), n);
        session_.consumed(id, n);
        auto h = std::move(*core->read_handler);
        core->read_handler.reset();
        complete(socket_.get_executor(), std::move(h), {}, n);
        data = data.subspan(n);
    }
    if (!data.empty()) {
        if (core->received_head > 0 && core->received_head >= core->received.size() / 2) {
            core->received.erase(core->received.begin(), core->received.begin() + core->received_head);
            core->received_head = 0;
        }
        core->received.insert(core->received.end(), data.begin(), data.end());
    }
}

void Client::on_channel_eof(std::uint32_t id) {
    auto it = channels_.find(id);
    auto core = it == channels_.end() ? nullptr : it->second.lock();
    if (!core) return;
    core->eof = true;
    finish_read(*core);
}

void Client::on_channel_close(std::uint32_t id) {
    auto it = channels_.find(id);
    auto core = it == channels_.end() ? nullptr : it->second.lock();
    if (!core) return;
    core->eof = true;
    core->write_closed = true;
    finish_read(*core);
    try_write(*core);
}

void Client::on_channel_window(std::uint32_t id) {
    auto it = channels_.find(id);
    auto core = it == channels_.end() ? nullptr : it->second.lock();
    if (core) try_write(*core);
}

// Buffered bytes for a read, or end of file; would_block while there are
// none yet.
std::size_t Client::take_received(ChannelCore& core, asio::mutable_buffer buffer, error_code& ec) {
    ec = {};
    if (core.available() > 0) {
        const std::size_t n = std::min(core.available(), buffer.size());
        std::memcpy(buffer.data(), core.received.data() + core.received_head, n);
        core.received_head += n;
        if (core.received_head == core.received.size()) {
            core.received.clear();
            core.received_head = 0;
        }
        session_.consumed(core.id, n);
        kick_writer();
        return n;
    }
    ec = core.eof ? error_code(asio::error::eof) : error_code(asio::error::would_block);
    return 0;
}

// Completes a waiting read from buffered bytes, or with end of file.
void Client::finish_read(ChannelCore& core) {
    if (!core.read_handler) return;
    error_code ec;
    const std::size_t n = take_received(core, core.read_buffer, ec);
    if (ec == asio::error::would_block) return;
    auto h = std::move(*core.read_handler);
    core.read_handler.reset();
    complete(socket_.get_executor(), std::move(h), ec, n);
}

// As much as the channel's window allows; would_block when that is nothing
// or when too much output is still unsent.
std::size_t Client::send_now(ChannelCore& core, const Channel::WriteBuffers& buffers, error_code& ec) {
    ec = {};
    if (core.write_closed || session_.ended()) {
        ec = asio::error::eof;
        return 0;
    }
    if (session_.output_size() >= kOutputHighWater) {
        ec = asio::error::would_block;
        return 0;
    }
    std::size_t total = 0;
    for (const auto& b : buffers) {
        if (b.size() == 0) continue;
        const std::size_t n = session_.send_data(core.id, ByteView(static_cast<const std::uint8_t*>(b.data()), b.size()));
        total += n;
        if (n < b.size()) break;
    }
    if (total == 0) {
        ec = asio::error::would_block;
        return 0;
    }
    kick_writer();
    return total;
}

// Completes a waiting write with what can be sent now; otherwise it waits for
// window (retried by the window event) or for the output to drain.
void Client::try_write(ChannelCore& core) {
    if (!core.write_handler) return;
    error_code ec;
    const std::size_t n = send_now(core, core.write_buffers, ec);
    if (ec == asio::error::would_block) {
        if (session_.output_size() >= kOutputHighWater) blocked_writers_.insert(&core);
        return;
    }
    blocked_writers_.erase(&core);
    auto h = std::move(*core.write_handler);
    core.write_handler.reset();
    complete(socket_.get_executor(), std::move(h), ec, n);
}

void Client::retry_writes() {
    if (blocked_writers_.empty()) return;
    const std::set<ChannelCore*> waiting = blocked_writers_;
    blocked_writers_.clear();
    for (ChannelCore* core : waiting) try_write(*core);
}

void Client::forget(ChannelCore& core) {
    blocked_writers_.erase(&core);
    auto it = channels_.find(core.id);
    if (it != channels_.end() && it->second.lock().get() == &core) channels_.erase(it);
    session_.release(core.id);
    kick_writer();
}

asio::awaitable<sys::Result<Channel>> Client::open_direct_tcpip(std::string host, std::uint16_t port) {
    auto self = shared_from_this();
    if (session_.ended()) co_return session_.status().error();
    const std::uint32_t id = session_.open_direct_tcpip(host, port);
    auto core = std::make_shared<ChannelCore>(self, id, socket_.get_executor());
    channels_[id] = core;
    kick_writer();
    if (!core->open_done) co_await core->open_signal.async_wait(kAwait);
    if (!core->open_result.ok()) {
        channels_.erase(id);
        session_.release(id);
        co_return core->open_result.error();
    }
    co_return Channel(core, socket_.get_executor());
}

}  // namespace ssh
