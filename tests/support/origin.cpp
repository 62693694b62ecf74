/*
 * Serves scripted HTTP origins on loopback sockets and leads a client transport to them. An Origin
 * accepts connections and runs its script on a Peer for each, the Dialer connects to the origin's
 * port whatever address was asked for, and a Stage joins the two with a transport. All of it
 * shares one io_context and moves only while run() or settle() drives it, so origin and client
 * take turns on the test's thread. Stage::start has to come before the other Stage methods, which
 * use the origin or the transport it creates.
 */
#include "origin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "net/tcp_conn.hpp"

namespace http_client_test {
namespace {

// Makes each operation return its error code as a value. A client that closes or resets the
// connection is an ordinary event for a script and must not throw.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string s) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

void settle(asio::io_context& io, std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    io.restart();
    while (std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(10));
        // A context that runs out of work stops itself, and further calls would return at once
        // without running anything. The restart lets handlers queued later still run before the
        // deadline.
        io.restart();
    }
}

asio::awaitable<bool> Peer::fill() {
    char buf[16 * 1024];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kAwait);
    // On end of stream or an error n is 0, so appending before looking at the error is harmless.
    pending_.append(buf, n);
    co_return !ec;
}

// Bytes beyond the request stay in pending_ for the next call, so requests sent back to back are
// split correctly. A request cut off by a close returns empty and is not logged.
asio::awaitable<std::string> Peer::read_request() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!co_await fill()) co_return std::string();
    }
    end += 4;
    const std::string head_lower = lower(pending_.substr(0, end));
    std::size_t body_end = end;
    // The leading line break ties the match to the start of a header line, and the head still
    // includes its closing blank line, so a last header matches too.
    if (head_lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
        for (;;) {
            std::size_t line_end;
            while ((line_end = pending_.find("\r\n", body_end)) == std::string::npos) {
                if (!co_await fill()) co_return std::string();
            }
            const std::size_t size = std::stoul(pending_.substr(body_end, line_end - body_end), nullptr, 16);
            // Skips the size line, the data and the line break after it. For "5\r\nhello\r\n" that
            // is 1 + 2 + 5 + 2 = 10 bytes; the final "0\r\n\r\n" takes 1 + 2 + 0 + 2 = 5, which
            // includes the closing blank line.
            body_end = line_end + 2 + size + 2;
            while (pending_.size() < body_end) {
                if (!co_await fill()) co_return std::string();
            }
            if (size == 0) break;
        }
    } else if (auto at = head_lower.find("\r\ncontent-length: "); at != std::string::npos) {
        // 18 is the length of the searched text with its line break, colon and space; stoul stops
        // at the CR after the digits.
        body_end += std::stoul(head_lower.substr(at + 18));
        while (pending_.size() < body_end) {
            if (!co_await fill()) co_return std::string();
        }
    }
    // Taken from the raw bytes and not the lowered copy, so tests can compare the exact spelling
    // of the headers.
    std::string request = pending_.substr(0, body_end);
    pending_.erase(0, body_end);
    log_->push_back(request);
    co_return request;
}

// The bytes are taken by value because they must live in the coroutine until the write is done. A
// write error is dropped; a script notices a lost client at its next read.
asio::awaitable<void> Peer::send(std::string bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), kAwait);
}

// Bytes already left over from an earlier read count as something more sent, so the answer is then
// false without reading.
asio::awaitable<bool> Peer::wait_closed() {
    bool open = true;
    while (open && pending_.empty()) open = co_await fill();
    co_return !open && pending_.empty();
}

void Peer::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

// Port 0 lets the system pick a free port, which is then read back from the bound acceptor; port_
// must stay declared after acceptor_ for that. The counter and the log are shared pointers because
// connection coroutines can outlive the Origin.
Origin::Origin(asio::io_context& io, Script script)
    : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(
        io,
        [&acceptor = acceptor_, script, accepted = accepted_, requests = requests_]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await acceptor.async_accept(kAwait);
                // Closing the acceptor in the destructor fails the waiting accept, which ends this
                // loop.
                if (ec) co_return;
                const int index = (*accepted)++;
                // The function object is handed over instead of being called here, since its
                // captures must live as long as the coroutine that uses them.
                asio::co_spawn(
                    acceptor.get_executor(),
                    [script, requests, index, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                        // The Peer lives in this coroutine, so the connection closes when the
                        // script returns.
                        Peer peer(std::move(s), requests);
                        co_await script(peer, index);
                    },
                    asio::detached);
            }
        },
        asio::detached);
}

Origin::~Origin() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

Script Origin::answer_all(std::string response) {
    return [response](Peer& peer, int) -> asio::awaitable<void> {
        for (;;) {
            std::string request = co_await peer.read_request();
            if (request.empty()) co_return;
            co_await peer.send(response);
        }
    };
}

// The function keeps a pointer to this Dialer, which must stay in place while a transport uses it.
// The port is read at each dial, so it can be set after the function was made.
net::DialFunc Dialer::func() {
    return [this](std::string, std::string address) -> asio::awaitable<sys::Result<net::Conn>> {
        ++dials;
        addresses.push_back(address);
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kAwait);
        if (ec) co_return sys::from_error_code(ec);
        co_return net::make_tcp_conn(std::move(socket));
    };
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> StringBody::read_some(asio::mutable_buffer buffer) {
    boost::system::error_code ec;
    const std::size_t n = take(buffer, ec);
    co_return std::pair{ec, n};
}

std::size_t StringBody::try_read_some(asio::mutable_buffer buffer, boost::system::error_code& ec) {
    // Counts from 1: the first call serves a piece, the second would block, the third serves
    // again.
    if (++tries_ % 2 == 0) {
        ec = asio::error::would_block;
        return 0;
    }
    return take(buffer, ec);
}

// The end is reported by a call of its own, with no bytes. With 10 bytes of data, pieces of 4 and
// a larger buffer, the calls give 4, 4, 2 and then eof; an empty body gives eof at once.
std::size_t StringBody::take(asio::mutable_buffer buffer, boost::system::error_code& ec) {
    ec = {};
    if (offset_ == data_.size()) {
        ec = asio::error::eof;
        return 0;
    }
    const std::size_t n = std::min({buffer.size(), piece_, data_.size() - offset_});
    std::copy_n(data_.data() + offset_, n, static_cast<char*>(buffer.data()));
    offset_ += n;
    return n;
}

http::Request make_request(const std::string& method, const std::string& url) {
    http::Request r;
    r.method = method;
    r.proto = "HTTP/1.1";
    std::string rest = url;
    if (auto colon = rest.find("://"); colon != std::string::npos) {
        r.url.scheme = rest.substr(0, colon);
        rest = rest.substr(colon + 3);
        const auto slash = rest.find_first_of("/?");
        r.url.host = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    if (auto q = rest.find('?'); q != std::string::npos) {
        r.url.raw_query = rest.substr(q + 1);
        // Records a question mark with nothing after it, which an empty query alone could not tell
        // from no question mark.
        r.url.force_query = r.url.raw_query.empty();
        rest = rest.substr(0, q);
    }
    r.url.path = rest;
    r.host = r.url.host;
    return r;
}

std::string gzip(const std::string& data) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place
    // of its own.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The buffer is sized for the worst case, so a single deflate call with Z_FINISH can complete
    // the stream.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

asio::awaitable<BodyText> read_all(http::Body& body, std::size_t piece, bool try_first) {
    BodyText out;
    std::vector<char> buf(piece);
    for (;;) {
        // Starting from would_block sends the loop straight to the waiting read when try_first is
        // off.
        boost::system::error_code ec = asio::error::would_block;
        std::size_t n = try_first ? body.try_read_some(asio::buffer(buf), ec) : 0;
        if (ec == asio::error::would_block) std::tie(ec, n) = co_await body.read_some(asio::buffer(buf));
        // Bytes are kept before the error is looked at, so data delivered together with an error
        // or the end is not lost.
        out.text.append(buf.data(), n);
        if (ec == asio::error::eof) break;
        if (ec) {
            out.error = ec;
            break;
        }
    }
    co_return out;
}

// The order is fixed: the port is known only once the origin is bound, and the dialer needs it
// before the transport dials.
void Stage::start(Script script) {
    origin = std::make_unique<Origin>(io, std::move(script));
    dialer.port = origin->port();
    transport = std::make_unique<http::Transport>(dialer.func(), "quoll-test/1");
}

std::string Stage::url(const std::string& path) const { return origin_key() + path; }

// The host name is never resolved, because the dialer ignores the address and connects to
// loopback.
std::string Stage::origin_key() const { return "http://origin.test:" + std::to_string(origin->port()); }

sys::Result<http::Response> Stage::round_trip(http::Request& request) {
    return run(io, transport->RoundTrip(request));
}

BodyText Stage::read(http::Response& response) { return run(io, read_all(*response.body)); }

}  // namespace http_client_test
