#include "app/ssh_dial.hpp"

#include <string>

#include "logging/logger.hpp"
#include "sys/host_port.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A forwarded channel seen as the transport's kind of connection.
class ChannelConn final : public net::ConnImpl {
public:
    explicit ChannelConn(ssh::Channel channel) : channel_(std::move(channel)) {}

    asio::any_io_executor executor() override { return channel_.get_executor(); }
    void read_some(asio::mutable_buffer buffer, Handler handler) override {
        channel_.async_read_some(buffer, std::move(handler));
    }
    void write_some(const WriteBuffers& buffers, Handler handler) override {
        channel_.async_write_some(buffers, std::move(handler));
    }
    std::size_t try_read_some(asio::mutable_buffer buffer, error_code& ec) override {
        return channel_.try_read_some(buffer, ec);
    }
    std::size_t try_write_some(asio::const_buffer buffer, error_code& ec) override {
        return channel_.try_write_some(buffer, ec);
    }
    error_code close_write() override { return channel_.close_write(); }
    error_code close() override { return channel_.close(); }

private:
    ssh::Channel channel_;
};

}  // namespace

net::DialFunc make_ssh_dial(std::shared_ptr<ssh::Client> client) {
    return [client](std::string network, std::string address) -> asio::awaitable<sys::Result<net::Conn>> {
        logging::debug("dial", {{"network", network}, {"address", address}});
        if (network != "tcp" && network != "tcp4" && network != "tcp6")
            co_return sys::Error("ssh: unsupported protocol: " + network);
        auto split = sys::split_host_port(address);
        if (!split) co_return split.error();
        auto port = sys::parse_port(split->port);
        if (!port) co_return port.error();
        auto channel = co_await client->open_direct_tcpip(split->host, port.value());
        if (!channel) co_return channel.error();
        co_return net::Conn(std::make_unique<ChannelConn>(std::move(channel.value())));
    };
}

}  // namespace app
