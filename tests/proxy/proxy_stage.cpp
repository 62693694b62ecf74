#include "proxy_stage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "http/server/listen.hpp"
#include "http/server/server.hpp"
#include "logging/logger.hpp"
#include "net/tcp_conn.hpp"

namespace proxy_test {
namespace {

using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

const tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Cuts the date and time off each line and masks durations.
std::string mask(const std::string& log) {
    static const std::regex date(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    static const std::regex duration(R"(\b(duration|after)=\S+)");
    return std::regex_replace(std::regex_replace(log, date, "$1"), duration, "$1=*");
}

}  // namespace

void ProxyStage::start(net::DialFunc dial) {
    auto direct = std::make_shared<proxy::Direct>(std::make_unique<http::Transport>(std::move(dial), "quoll/test"));
    server_ = std::make_unique<proxy::Server>(nullptr, std::move(direct));
    auto listener = http::listen(io, "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message());
    listener_ = std::make_unique<tcp::acceptor>(std::move(listener.value()));
    port_ = listener_->local_endpoint().port();
    asio::co_spawn(
        io, [this]() -> asio::awaitable<void> { co_await http::serve(*listener_, *server_); }, asio::detached);
}

Exchange ProxyStage::exchange(const std::string& request, const std::string& after, const std::string& last_log) {
    Exchange out;
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket client(io);
            co_await client.async_connect(loopback(port_), kAwait);
            co_await asio::async_write(client, asio::buffer(request), kAwait);
            // A tunnel's client ends its side itself, once the reply is in;
            // a plain request asks the proxy to close.
            bool after_sent = request.rfind("CONNECT ", 0) != 0;
            char buf[4096];
            for (;;) {
                if (!after_sent && out.reply.find("\r\n\r\n") != std::string::npos) {
                    co_await asio::async_write(client, asio::buffer(after), kAwait);
                    after_sent = true;
                    boost::system::error_code ignored;
                    client.shutdown(tcp::socket::shutdown_send, ignored);
                }
                auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kAwait);
                out.reply.append(buf, n);
                if (ec) break;
            }
            closed = true;
        },
        asio::detached);

    logging::set_threshold(logging::Level::Debug);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string raw;
    while (std::chrono::steady_clock::now() < deadline && !(closed && out.log.find(last_log) != std::string::npos)) {
        testing::internal::CaptureStderr();
        io.run_for(std::chrono::milliseconds(20));
        raw += testing::internal::GetCapturedStderr();
        out.log = mask(raw);
    }
    return out;
}

net::DialFunc failing_dial(sys::Error error) {
    return [error](std::string, std::string) -> asio::awaitable<sys::Result<net::Conn>> { co_return error; };
}

Target::Target(asio::io_context& io, std::string reply, std::string until) : acceptor_(io, loopback(0)) {
    asio::co_spawn(
        io,
        [this, reply, until, received = received_, accepted = accepted_]() -> asio::awaitable<void> {
            for (;;) {
                auto [aec, peer] = co_await acceptor_.async_accept(kAwait);
                if (aec) co_return;
                ++*accepted;
                char buf[4096];
                for (;;) {
                    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), kAwait);
                    received->append(buf, n);
                    if (ec || (!until.empty() && received->find(until) != std::string::npos)) break;
                }
                co_await asio::async_write(peer, asio::buffer(reply), kAwait);
            }
        },
        asio::detached);
}

net::DialFunc Target::dial() {
    const std::uint16_t port = acceptor_.local_endpoint().port();
    return [port](std::string, std::string) -> asio::awaitable<sys::Result<net::Conn>> {
        tcp::socket socket(co_await asio::this_coro::executor);
        auto [ec] = co_await socket.async_connect(loopback(port), kAwait);
        if (ec) co_return sys::from_error_code(ec);
        co_return net::make_tcp_conn(std::move(socket));
    };
}

}  // namespace proxy_test
