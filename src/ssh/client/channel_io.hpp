#pragma once
// The driver's side of one channel, between the Session's events and the
// operations of the channel's Conn: bytes received and not yet read, the pending
// read and write, and how each direction stands. A ChannelIo reaches its
// connection only through ChannelHost, which the Client implements.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>

#include "net/conn.hpp"
#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

class ChannelIo;

// What a channel needs of the connection it runs on.
class ChannelHost {
public:
    // Sends what the server's window for channel `id` allows of `buffers`:
    // the count; would_block when that is nothing or while the connection's
    // unsent output is over its limit; end of file once the connection has
    // ended.
    virtual std::size_t send_data(std::uint32_t id, const net::ConnImpl::WriteBuffers& buffers,
                                  boost::system::error_code& ec) = 0;
    // After a pending write tried to send: one that got would_block because
    // of the output limit waits to be retried when the output drains; one
    // that finished waits no more.
    virtual void write_tried(ChannelIo& channel, bool blocked) = 0;
    // Writes of some channels wait for the output to drain; they go first.
    virtual bool writes_waiting() const = 0;
    // The reader took n bytes of channel `id`: credit them back.
    virtual void consumed(std::uint32_t id, std::size_t n) = 0;
    virtual void send_eof(std::uint32_t id) = 0;
    // The channel's owner is done with it.
    virtual void release(ChannelIo& channel) = 0;
    // Runs a finished operation's handler from the event loop, never inside
    // the call that finished it: at once after the connection's input has
    // been handled when that is what finished it, else posted.
    virtual void complete(net::ConnImpl::Handler handler, boost::system::error_code ec, std::size_t n) = 0;

protected:
    ~ChannelHost() = default;
};

class ChannelIo {
public:
    using Handler = net::ConnImpl::Handler;
    using WriteBuffers = net::ConnImpl::WriteBuffers;

    // The host outlives its channels.
    ChannelIo(std::shared_ptr<ChannelHost> host, std::uint32_t id, boost::asio::any_io_executor executor);

    std::uint32_t id() const { return id_; }

    // --- the open request
    // The server's answer, or the error that ended the connection first.
    void opened(sys::Status result);
    boost::asio::awaitable<sys::Status> wait_opened();

    // --- events of the connection
    void on_data(ByteView data);
    void on_eof();
    // The server closed the channel: nothing more comes or goes.
    void on_close();
    // The connection ended with `error`.
    void on_connection_end(const sys::Error& error);
    // A pending write sends what it can now; called when it starts, when
    // the server grants window and when the connection's output drains.
    void try_write();

    // --- operations of the channel's Conn
    void start_read(boost::asio::mutable_buffer buffer, Handler handler);
    void start_write(const WriteBuffers& buffers, Handler handler);
    std::size_t try_read_some(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
    std::size_t try_write_some(boost::asio::const_buffer buffer, boost::system::error_code& ec);
    boost::system::error_code close_write();
    // Pending operations end with operation_aborted; the host forgets it.
    void close();

private:
    std::size_t available() const { return received_.size() - received_head_; }
    std::size_t take_received(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
    void finish_read();
    std::size_t send_now(const WriteBuffers& buffers, boost::system::error_code& ec);
    void complete(std::optional<Handler>& pending, boost::system::error_code ec, std::size_t n);

    std::shared_ptr<ChannelHost> host_;
    std::uint32_t id_;
    boost::asio::any_io_executor executor_;

    bool open_done_ = false;
    sys::Status open_result_;
    boost::asio::steady_timer open_signal_;

    Bytes received_;  // bytes not yet read, from received_head_ on
    std::size_t received_head_ = 0;
    bool eof_ = false;           // the server sent EOF or CLOSE, or the connection ended
    bool write_closed_ = false;  // close_write(), close(), or the channel ended

    std::optional<Handler> read_handler_;
    boost::asio::mutable_buffer read_buffer_;
    std::optional<Handler> write_handler_;
    WriteBuffers write_buffers_{};
};

}  // namespace ssh
