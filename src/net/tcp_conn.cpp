/*
 * Adapts a TCP socket to ConnImpl by handing each call to the socket, which the object owns. The
 * same socket serves the immediate and the waiting calls.
 */
#include "net/tcp_conn.hpp"

#include <utility>

namespace net {
namespace {

class TcpConn final : public ConnImpl {
public:
    explicit TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
        // The try_ forms must never block.
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    asio::any_io_executor executor() override { return socket_.get_executor(); }

    void read_some(asio::mutable_buffer buffer, Handler handler) override {
        socket_.async_read_some(buffer, std::move(handler));
    }

    void write_some(const WriteBuffers& buffers, Handler handler) override {
        socket_.async_write_some(buffers, std::move(handler));
    }

    std::size_t try_read_some(asio::mutable_buffer buffer, error_code& ec) override {
        // With nothing to read yet, non-blocking mode gives would_block here; the peer's end of
        // sending comes as an eof error with no bytes.
        return socket_.read_some(buffer, ec);
    }

    std::size_t try_write_some(asio::const_buffer buffer, error_code& ec) override {
        return socket_.write_some(buffer, ec);
    }

    error_code close_write() override {
        error_code ec;
        // The peer reads end of file after the bytes already sent, while this side can still
        // receive.
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        return ec;
    }

    error_code close() override {
        error_code ec;
        // A repeated close finds the socket no longer open and returns success.
        if (socket_.is_open()) socket_.close(ec);
        return ec;
    }

private:
    asio::ip::tcp::socket socket_;
};

}  // namespace

Conn make_tcp_conn(asio::ip::tcp::socket socket) {
    return Conn(std::make_unique<TcpConn>(std::move(socket)));
}

}  // namespace net
