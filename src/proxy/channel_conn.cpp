/*
 * Lets an SSH channel serve where the HTTP code expects a connection. make_channel_conn moves the
 * channel into a ChannelConn and wraps that in an http::Conn, so the channel lives inside the
 * connection from then on. Each call is passed straight to the channel.
 */
#include "proxy/channel_conn.hpp"

namespace proxy {
namespace {

class ChannelConn final : public http::ConnImpl {
public:
    explicit ChannelConn(ssh::Channel channel) : channel_(std::move(channel)) {}

    boost::asio::any_io_executor executor() override { return channel_.get_executor(); }
    void read_some(boost::asio::mutable_buffer buffer, Handler handler) override {
        channel_.async_read_some(buffer, std::move(handler));
    }
    void write_some(const WriteBuffers& buffers, Handler handler) override {
        channel_.async_write_some(buffers, std::move(handler));
    }
    std::size_t try_read_some(boost::asio::mutable_buffer buffer, http::error_code& ec) override {
        // The count and ec are the channel's own, passed on untranslated, so a caller's choice to
        // wait rests on what the channel reports.
        return channel_.try_read_some(buffer, ec);
    }
    std::size_t try_write_some(boost::asio::const_buffer buffer, http::error_code& ec) override {
        return channel_.try_write_some(buffer, ec);
    }
    http::error_code close_write() override { return channel_.close_write(); }
    http::error_code close() override { return channel_.close(); }

private:
    ssh::Channel channel_;
};

}  // namespace

http::Conn make_channel_conn(ssh::Channel channel) {
    return http::Conn(std::make_unique<ChannelConn>(std::move(channel)));
}

}  // namespace proxy
