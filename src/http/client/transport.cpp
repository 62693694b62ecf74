/*
 * Carries one client request to its origin and returns the response, over an idle pooled
 * connection when there is one and a newly dialled one otherwise. The request is checked and its
 * head built before a connection is taken, so a bad request costs none. A failed exchange on a
 * reused connection may be repeated once on a new one. On success the connection passes to the
 * response, together with the pool and the verdict on its reuse.
 */
#include "http/client/transport.hpp"

#include "http/client/errors.hpp"
#include "http/client/exchange.hpp"
#include "http/client/request_writer.hpp"
#include "http/client/response_body.hpp"
#include "http/client/target.hpp"
#include "http/client/tls.hpp"
#include "http/client/transport_pool.hpp"

namespace http {

namespace asio = boost::asio;

namespace {

// Compared case-sensitively: "get" does not count.
bool idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
           method == "DELETE";
}

}  // namespace

Transport::Transport(net::DialFunc dial, std::string user_agent)
    : dial_(std::move(dial)),
      user_agent_(std::move(user_agent)),
      tls_(std::make_unique<TlsClient>()),
      pool_(std::make_shared<IdlePool>()) {}

Transport::~Transport() = default;

std::size_t Transport::idle_count(const std::string& origin) const { return pool_->idle_count(origin); }

asio::awaitable<sys::Result<std::shared_ptr<PersistConn>>> Transport::connect(const Target& target) {
    auto dialled = co_await dial_("tcp", target.address);
    if (!dialled) co_return dialled.error();
    net::Conn conn = std::move(dialled.value());
    if (target.tls) {
        auto secured = co_await tls_->handshake(std::move(conn), target.host);
        if (!secured) co_return secured.error();
        conn = std::move(secured.value());
    }
    co_return std::make_shared<PersistConn>(std::move(conn), target.key);
}

asio::awaitable<sys::Result<Response>> Transport::RoundTrip(Request& request) {
    auto found = target_of(request.url);
    if (!found) co_return found.error();
    const Target& target = found.value();

    const bool head_request = request.method == "HEAD";
    // A client that chose its own encoding or a byte range gets the bytes as
    // the origin sends them.
    const bool ask_gzip = !head_request && !request.header.has("Accept-Encoding") && !request.header.has("Range");
    if (has_body(request) && request.body == nullptr) co_return sys::Error("http: request body missing");
    auto head = request_head(request, user_agent_, ask_gzip);
    if (!head) co_return head.error();

    // A client that left while we wait for its origin ends the wait.
    Cancellation* const cancellation = request.cancellation.get();
    const auto cancelled = [cancellation] { return cancellation != nullptr && cancellation->cancelled(); };

    // Set after a reused connection fails: the next pass skips the pool, and as its connection is
    // then not reused, the loop runs at most twice.
    bool fresh = false;
    for (;;) {
        if (cancelled()) co_return canceled_error();
        std::shared_ptr<PersistConn> pc = fresh ? nullptr : pool_->take(target.key);
        const bool reused = pc != nullptr;
        if (!pc) {
            auto connected = co_await connect(target);
            if (!connected) co_return connected.error();
            pc = std::move(connected.value());
            // Returning drops the only reference to pc, whose destructor closes the new
            // connection.
            if (cancelled()) co_return canceled_error();
        }

        Exchange ex;
        {
            // Closing the connection makes the pending exchange fail. The callback refers to pc,
            // so the inner block removes it before pc is moved away below.
            const OnCancel on_cancel(cancellation, [&pc] { pc->conn.close(); });
            ex = co_await exchange(*pc, request, head.value(), head_request);
        }
        // Tested before the status: a cancel closes the connection, and the resulting error must
        // not pass for a stale connection and be replayed.
        if (cancelled()) {
            pc->conn.close();
            co_return canceled_error();
        }
        if (!ex.status.ok()) {
            pc->conn.close();
            // An idle connection the origin closed just as it was reused: the
            // request never reached it, so sending it once more on a new
            // connection is safe when no body byte is lost with it.
            const bool replayable = !has_body(request) || (idempotent(request.method) && ex.body_read == 0);
            if (reused && !ex.got_byte && replayable) {
                fresh = true;
                continue;
            }
            co_return ex.status.error();
        }
        // After a 101 the connection no longer speaks HTTP/1.1, and after a partly written request
        // the origin would take the next one for its remainder.
        const bool reusable =
            ex.parser->keep_alive() && !request.close && ex.request_written && ex.parser->status_code() != 101;
        co_return make_response(std::move(pc), std::move(ex.parser), pool_, reusable, ask_gzip);
    }
}

}  // namespace http
