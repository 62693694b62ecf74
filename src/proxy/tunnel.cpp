#include "proxy/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <span>

#include "net/conn_io.hpp"
#include "net/tcp_conn.hpp"
#include "logging/logger.hpp"
#include "proxy/beautify.hpp"
#include "proxy/failure.hpp"
#include "http/server/error_reply.hpp"

namespace proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kEstablished = "HTTP/1.1 200 OK\r\n\r\n";

// One direction of a tunnel: writes `first`, then relays what the source
// sends until it ends or a read or write fails; then half-closes the
// destination and reports the bytes written.
asio::awaitable<std::int64_t> copy_data(net::Conn& destination, net::Conn& source,
                                        std::span<const std::uint8_t> first = {}) {
    std::int64_t count = 0;
    boost::system::error_code failure;
    net::Pacer pacer;
    if (!first.empty()) {
        auto [wec, written] = co_await net::write_all(destination, asio::buffer(first.data(), first.size()), pacer);
        count += static_cast<std::int64_t>(written);
        failure = wec;
    }
    // Not zero-filled: a direction that carries little touches few pages.
    constexpr std::size_t kBufferSize = 32 * 1024;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
    while (!failure) {
        auto [rec, n] = co_await net::read_some(source, asio::buffer(buffer.get(), kBufferSize), pacer);
        if (n > 0) {
            auto [wec, written] = co_await net::write_all(destination, asio::buffer(buffer.get(), n), pacer);
            count += static_cast<std::int64_t>(written);
            if (wec) {
                failure = wec;
                break;
            }
        }
        if (rec) {
            if (rec != asio::error::eof) failure = rec;
            break;
        }
    }
    if (failure) logging::error("copy data", {{"reason", sys::from_error_code(failure).message()}});
    destination.close_write();
    co_return count;
}

}  // namespace

asio::awaitable<sys::Status> tunnel(const net::DialFunc& dial, http::ResponseWriter& w, http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    http::Hijacker* hijacker = w.hijacker();
    if (hijacker == nullptr) {
        logging::error("server does not support Hijacker");
        co_await http::send_error(w, "server does not support Hijacker", 500);
        co_return sys::Status{};
    }

    auto dialled = co_await dial("tcp", r.url.host);
    if (!dialled) {
        co_await reply_failure(w, dialled.error(), "dial", "dial timeout");
        co_return dialled.error();
    }
    net::Conn upstream = std::move(dialled.value());

    auto taken = hijacker->hijack();
    if (!taken) {
        logging::error("hijack", {{"reason", taken.error().message()}});
        co_await http::send_error(w, taken.error().message(), 500);
        upstream.close();
        co_return taken.error();
    }
    net::Conn client = net::make_tcp_conn(std::move(taken->socket));

    // The reply goes out in one write before any relayed byte; a failure
    // here shows up again in the copies.
    co_await asio::async_write(client, asio::buffer(kEstablished), kAwait);

    // Bytes the client sent right behind its request head (a TLS hello from
    // a client that did not wait for the reply) go first, as part of the
    // client's direction: its count, its one failure.
    auto [up, down] = co_await (copy_data(upstream, client, taken->buffered) && copy_data(client, upstream));

    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    logging::debug("close", {{"url", r.url.text()},
                             {"after", beautify_duration(elapsed.count())},
                             {"up", beautify_size(up)},
                             {"down", beautify_size(down)}});
    client.close();
    upstream.close();
    co_return sys::Status{};
}

}  // namespace proxy
