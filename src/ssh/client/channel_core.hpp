#pragma once
// The state a Channel shares with its Client: received bytes not yet read,
// the pending read and write, and how each direction stands.
#include <boost/asio/steady_timer.hpp>

#include <optional>

#include "ssh/client/channel.hpp"
#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

class Client;

struct ChannelCore {
    ChannelCore(std::shared_ptr<Client> c, std::uint32_t channel_id, boost::asio::any_io_executor ex)
        : client(std::move(c)), id(channel_id), open_signal(ex, boost::asio::steady_timer::time_point::max()) {}

    std::shared_ptr<Client> client;  // the connection outlives its channels
    std::uint32_t id;

    bool open_done = false;
    sys::Status open_result;
    boost::asio::steady_timer open_signal;

    Bytes received;            // bytes not yet read, from received_head on
    std::size_t received_head = 0;
    bool eof = false;          // the server sent EOF or CLOSE, or the connection ended
    bool write_closed = false; // close_write(), close(), or the channel ended
    bool closed = false;       // close() was called

    std::optional<Channel::Handler> read_handler;
    boost::asio::mutable_buffer read_buffer;
    std::optional<Channel::Handler> write_handler;
    Channel::WriteBuffers write_buffers{};

    std::size_t available() const { return received.size() - received_head; }
};

}  // namespace ssh
