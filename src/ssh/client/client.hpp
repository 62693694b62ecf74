#pragma once
// The SSH connection: a TCP socket driven by a Session, one reader and one
// writer coroutine, and the channels opened on it. Every channel open runs
// concurrently with the others; nothing here blocks the event loop.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ssh/client/channel.hpp"
#include "ssh/session.hpp"
#include "sys/error.hpp"

namespace ssh {

class Client : public std::enable_shared_from_this<Client>, private SessionListener {
public:
    // TCP connect to host:port (the host resolved here), then handshake and
    // login; any failure closes the socket.
    static boost::asio::awaitable<sys::Result<std::shared_ptr<Client>>> connect(boost::asio::any_io_executor executor,
                                                                               std::string address,
                                                                               SessionConfig config);

    Client(boost::asio::ip::tcp::socket socket, SessionConfig config);
    ~Client() override;

    // Opens a "direct-tcpip" channel to host:port, resolved by the server.
    // After the connection has ended every open fails with the error that
    // ended it.
    boost::asio::awaitable<sys::Result<Channel>> open_direct_tcpip(std::string host, std::uint16_t port);

    // ok() while the connection lives; afterwards the error that ended it.
    const sys::Status& status() const { return session_.status(); }

private:
    friend class Channel;
    friend struct ChannelCore;

    boost::asio::awaitable<void> read_loop();
    boost::asio::awaitable<void> write_loop();
    void kick_writer();
    void retry_writes();
    std::size_t take_received(ChannelCore& core, boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
    void finish_read(ChannelCore& core);
    std::size_t send_now(ChannelCore& core, const Channel::WriteBuffers& buffers, boost::system::error_code& ec);
    void try_write(ChannelCore& core);
    void forget(ChannelCore& core);

    void on_authenticated() override;
    void on_connection_end(const sys::Error& error) override;
    void on_channel_open(std::uint32_t id, const sys::Status& result) override;
    void on_channel_data(std::uint32_t id, ByteView data) override;
    void on_channel_eof(std::uint32_t id) override;
    void on_channel_close(std::uint32_t id) override;
    void on_channel_window(std::uint32_t id) override;

    boost::asio::ip::tcp::socket socket_;
    Session session_;
    boost::asio::steady_timer handshake_signal_;
    // The writer, parked while there is nothing to send.
    std::optional<boost::asio::any_completion_handler<void()>> writer_wake_;
    Bytes write_buffer_;
    std::map<std::uint32_t, std::weak_ptr<ChannelCore>> channels_;
    std::set<ChannelCore*> blocked_writers_;
};

}  // namespace ssh
