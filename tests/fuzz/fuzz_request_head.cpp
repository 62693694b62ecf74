// The HTTP server on arbitrary client bytes: request lines, targets, fields,
// bodies framed by length or by chunks (sizes, extensions, trailers),
// "Expect: 100-continue", pipelined requests and the takeover of CONNECT.
// The server runs unchanged on one end of a socket pair; the other end sends
// the input in pieces, ends its sending side and reads until the server
// closes, all on one io_context with a time limit.
//
// Input: one option byte, then what the client sends.
//   bits 0-1 what the handler does with the body: read it all, leave it,
//            read one byte, or read it all and answer with it;
//   bits 2-3 how it answers: in one piece, with a Content-Length and two
//            writes, streamed (write, flush, write), or the error reply
//            (a CONNECT request is taken over instead);
//   bits 4-6 the size of the pieces the client sends (at most 64 pieces);
//   bit 7    the request's fields are copied into the response.
// A "Status" field of the request (200 to 599) sets the response status.
//
// The server must finish, and (without a takeover) what it sent must read
// as complete responses, one per request it served, plus its refusal.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "http/server/error_reply.hpp"
#include "http/server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPieces[] = {1, 2, 3, 7, 16, 128, 1024, 1 << 20};

struct Options {
    int body = 0;
    int answer = 0;
    bool copy_fields = false;
};

class FuzzHandler final : public http::Handler {
public:
    explicit FuzzHandler(Options o) : o_(o) {}

    asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        if (r.body == nullptr) __builtin_trap();
        methods.push_back(r.method);

        std::string text = "ok\n";
        if (o_.body != 1) {
            std::string got;
            char buf[512];
            for (;;) {
                const std::size_t want = o_.body == 2 ? 1 : sizeof buf;
                auto [ec, n] = co_await r.body->read_some(asio::buffer(buf, want));
                got.append(buf, n);
                if (ec || o_.body == 2) break;
            }
            if (o_.body == 3) text = got;
        }

        if (o_.answer == 3 && r.method == "CONNECT") {
            auto taken = w.hijacker()->hijack();
            if (!taken) co_return;
            hijacked = true;
            tcp::socket socket = std::move(taken.value().socket);
            const auto& rest = taken.value().buffered;
            std::string reply = "HTTP/1.1 200 Connection Established\r\n\r\n";
            reply.append(rest.begin(), rest.end());
            co_await asio::async_write(socket, asio::buffer(reply), kAwait);
            error_code ignored;
            socket.close(ignored);
            co_return;
        }

        if (o_.copy_fields) {
            for (const auto& [key, values] : r.header) {
                // A length the handler does not keep to would cut the
                // response short on purpose.
                if (key == "Content-Length") continue;
                for (const auto& v : values) w.header().add(key, v);
            }
        }
        const std::string status = r.header.get("Status");
        int code = 0;
        auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
        if (ec == std::errc() && end == status.data() + status.size() && code >= 200 && code <= 599) {
            w.write_header(code);
        }

        const std::string_view a = std::string_view(text).substr(0, text.size() / 2);
        const std::string_view b = std::string_view(text).substr(text.size() / 2);
        switch (o_.answer) {
            case 0: co_await w.write_last(asio::buffer(text)); break;
            case 1:
                w.header().set("Content-Length", std::to_string(text.size()));
                co_await w.write(asio::buffer(a));
                co_await w.write(asio::buffer(b));
                break;
            case 2:
                co_await w.write(asio::buffer(a));
                co_await w.flush();
                co_await w.write(asio::buffer(b));
                break;
            default: co_await http::send_error(w, "Bad Gateway", 502); break;
        }
    }

    std::vector<std::string> methods;  // of the requests served, in order
    bool hijacked = false;

private:
    Options o_;
};

asio::awaitable<void> send(tcp::socket& client, std::string_view input, std::size_t piece) {
    while (!input.empty()) {
        const std::size_t n = std::min(piece, input.size());
        auto [ec, written] = co_await asio::async_write(client, asio::buffer(input.data(), n), kAwait);
        if (ec) break;
        input.remove_prefix(n);
        // Let the server read this piece before the next arrives.
        for (int i = 0; i < 3; ++i) co_await asio::post(client.get_executor(), asio::use_awaitable);
    }
    error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> receive(tcp::socket& client, std::string& out) {
    char buf[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kAwait);
        out.append(buf, n);
        if (ec) break;
    }
}

// The server's output must be whole responses: interim 100s, then one
// final response per request the handler served (no body for HEAD) and a
// last one for a refused request, whose body runs to the close.
void check_responses(std::string_view out, const std::vector<std::string>& methods) {
    std::size_t served = 0;
    while (!out.empty()) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.header_limit(1 << 20);
        parser.body_limit(boost::none);
        parser.eager(true);
        if (served < methods.size() && methods[served] == "HEAD") parser.skip(true);
        error_code ec;
        const std::size_t used = parser.put(asio::buffer(out.data(), out.size()), ec);
        out.remove_prefix(used);
        // The end of the output ends a body that runs to the close.
        if (out.empty() && !parser.is_done() && (!ec || ec == bhttp::error::need_more)) parser.put_eof(ec);
        if (ec || !parser.is_done()) __builtin_trap();  // cut short or malformed
        if (parser.get().result_int() != 100) ++served;
    }
    if (served < methods.size()) __builtin_trap();  // a served request got no answer
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Options o;
    o.body = data[0] & 3;
    o.answer = (data[0] >> 2) & 3;
    o.copy_fields = (data[0] & 0x80) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    // At most 64 pieces: each costs a few trips through the event loop.
    const std::size_t piece = std::max(kPieces[(data[0] >> 4) & 7], input.size() / 64);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    asio::io_context io;
    // Asio does not look at the address family of a socket it is given.
    tcp::socket server(io, tcp::v4(), fds[0]);
    tcp::socket client(io, tcp::v4(), fds[1]);

    FuzzHandler handler(o);
    bool served = false, sent = false, received = false;
    std::string out;
    const auto rethrow = [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await http::serve_connection(std::move(server), handler);
            served = true;
        },
        rethrow);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await send(client, input, piece);
            sent = true;
        },
        rethrow);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await receive(client, out);
            received = true;
        },
        rethrow);
    io.run_for(std::chrono::seconds(5));
    if (!served || !sent || !received) __builtin_trap();  // the server hangs on a client that has left

    if (!handler.hijacked) check_responses(out, handler.methods);
    return 0;
}
