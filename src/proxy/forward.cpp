#include "proxy/forward.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <array>
#include <chrono>
#include <tuple>

#include "http/client/errors.hpp"
#include "logging/logger.hpp"
#include "proxy/beautify.hpp"
#include "proxy/copy_header.hpp"
#include "proxy/failure.hpp"

namespace proxy {

namespace asio = boost::asio;

namespace {

// Relays the upstream body to the client as it comes: the bytes relayed, or
// the failure that cut the body short.
asio::awaitable<sys::Result<std::int64_t>> copy_body(http::Body& body, http::ResponseWriter& w) {
    std::array<std::uint8_t, 32 * 1024> buffer;
    std::int64_t size = 0;
    for (;;) {
        boost::system::error_code rec;
        std::size_t n = body.try_read_some(asio::buffer(buffer), rec);
        if (rec == asio::error::would_block) {
            // The origin has gone quiet: the client gets what there is now,
            // the head included, not when the next piece comes (an event
            // stream, a long poll, a slow first byte).
            if (const auto fec = co_await w.flush()) co_return sys::from_error_code(fec);
            std::tie(rec, n) = co_await body.read_some(asio::buffer(buffer));
        }
        if (n > 0) {
            if (const auto wec = co_await w.write(asio::buffer(buffer.data(), n))) co_return sys::from_error_code(wec);
            size += static_cast<std::int64_t>(n);
        }
        if (rec == asio::error::eof) co_return size;
        if (rec) co_return sys::from_error_code(rec);
    }
}

}  // namespace

asio::awaitable<sys::Status> forward(http::Transport& transport, http::ResponseWriter& w, http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    auto response = co_await transport.RoundTrip(r);
    if (!response) {
        co_await reply_failure(w, response.error(), "round-trip", "round-trip timeout");
        co_return response.error();
    }
    // The upstream body is released with `upstream` on every path.
    http::Response upstream = std::move(response.value());
    // A client that leaves ends the copy even while the origin is silent (a
    // page that closes its event stream): the upstream connection goes too.
    const http::OnCancel on_cancel(r.cancellation.get(), [&upstream] { upstream.body->cancel(); });
    copy_header(w, upstream);
    w.write_header(upstream.status_code);

    auto size = co_await copy_body(*upstream.body, w);
    if (!size) {
        const bool client_left = r.cancellation && r.cancellation->cancelled();
        const sys::Error failure = client_left ? http::canceled_error() : size.error();
        logging::error("copy body", {{"reason", failure.message()}});
        // The client must be able to tell that the body is incomplete.
        w.abort();
        co_return failure;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    logging::debug("response", {{"url", r.url.text()},
                                {"status", upstream.status},
                                {"duration", beautify_duration(elapsed.count())},
                                {"size", beautify_size(size.value())}});
    co_return sys::Status{};
}

}  // namespace proxy
