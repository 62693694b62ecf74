/*
 * Runs an HTTP server on a thread of its own behind a loopback port and talks to it from the test
 * with blocking sockets. Handlers run on the server's thread, so state they share with a test
 * needs synchronising. RawClient gathers received bytes in pending_, and its read methods take
 * from the front of it, so they can be mixed freely and leave later bytes for the next call. Once
 * a receive ends, fails or times out, the client reads no more from the socket.
 */
#include "server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "http/server/server.hpp"

namespace http_server_test {

namespace asio = boost::asio;

// Adapts a plain function to the handler interface and owns it, so the function outlives the
// requests that run through it.
struct TestServer::FnHandler final : http::Handler {
    explicit FnHandler(HandlerFn f) : fn(std::move(f)) {}
    asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override { co_await fn(w, r); }
    HandlerFn fn;
};

TestServer::TestServer(HandlerFn fn) : handler_(std::make_unique<FnHandler>(std::move(fn))) {
    auto acceptor = http::listen(io_, "127.0.0.1:0");
    // Thrown before the thread starts, so a failed listen leaves nothing to join.
    if (!acceptor) throw std::runtime_error(acceptor.error().message());
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(std::move(acceptor.value()));
    port_ = acceptor_->local_endpoint().port();
    // The coroutine uses members through this, so the server object must not move while it runs.
    // It is queued before the thread starts; otherwise run() could find no work and return at
    // once.
    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { co_await http::serve(*acceptor_, *handler_); }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

TestServer::~TestServer() {
    // Open connections are abandoned where they stand and not finished. The join must come before
    // the members are destroyed, since the thread may still be inside a handler.
    io_.stop();
    thread_.join();
}

std::string TestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

RawClient::RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval tv{};
    // Limits each send and receive to five seconds, so a server that never answers fails the test
    // and does not hang it.
    tv.tv_sec = 5;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error instead of a signal that would kill the test
        // process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes only the sending half: the server sees the end of the input while its response can still
// be read.
void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::fill() {
    if (eof_) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        // Keeps a timeout apart from a real end, both of which stop the reading;
        // closed_by_server() depends on the difference.
        timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string RawClient::read_until_close() {
    while (fill()) {
    }
    return std::exchange(pending_, {});
}

// Returns fewer than n bytes when the input ends first, so callers can tell by the length.
std::string RawClient::read_exact(std::size_t n) {
    while (pending_.size() < n && fill()) {
    }
    const std::size_t take = std::min(n, pending_.size());
    std::string out = pending_.substr(0, take);
    pending_.erase(0, take);
    return out;
}

// Buffered bytes are searched before more are received. With "ab\r\ncd" pending and a line break
// as the marker, at is 2, "ab\r\n" is returned and "cd" stays. If the marker never comes, all that
// arrived is returned.
std::string RawClient::read_until(std::string_view marker) {
    std::size_t at;
    while ((at = pending_.find(marker)) == std::string::npos && fill()) {
    }
    if (at == std::string::npos) return std::exchange(pending_, {});
    return read_exact(at + marker.size());
}

// A reset counts as closed as well; only running into the receive timeout gives false. Bytes read
// on the way stay in pending_.
bool RawClient::closed_by_server() {
    while (fill()) {
    }
    return !timed_out_;
}

std::string RawClient::read_response(bool head_request) {
    std::string head = read_until("\r\n\r\n");
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return head;
    // Matches the name with exact case at the start of a line, and gives an empty string for a
    // missing field.
    auto field = [&](std::string name) -> std::string {
        const std::string key = "\r\n" + name + ": ";
        const std::size_t at = head.find(key);
        if (at == std::string::npos) return {};
        const std::size_t start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    };
    // The status starts after the nine characters of "HTTP/1.1 ".
    const int status = std::stoi(head.substr(9, 3));
    // These responses end with their head even if it names a length; waiting for a body would run
    // into the timeout. After a 1xx head, another call reads the final response.
    if (head_request || status / 100 == 1 || status == 204 || status == 304) return head;
    if (const std::string length = field("Content-Length"); !length.empty()) {
        return head + read_exact(std::stoul(length));
    }
    if (field("Transfer-Encoding") == "chunked") {
        std::string body;
        for (;;) {
            const std::string size_line = read_until("\r\n");
            body += size_line;
            const std::size_t size = std::stoul(size_line, nullptr, 16);
            if (size == 0) {
                body += read_until("\r\n");
                return head + body;
            }
            // The two extra bytes are the line break after the data. Size lines and breaks are
            // kept in the result, so tests can compare the chunking itself.
            body += read_exact(size + 2);
        }
    }
    return head + read_until_close();
}

std::string normalize_date(const std::string& response) {
    static const std::regex date(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    std::smatch m;
    const std::size_t head_end = response.find("\r\n\r\n");
    // The search is confined to the head so that a date in the body is left alone. The extra 2
    // keep the line break of the last header, which the pattern needs when Date comes last.
    const std::string head = response.substr(0, head_end == std::string::npos ? response.size() : head_end + 2);
    if (!std::regex_search(head, m, date)) return "<no date>" + response;
    return response.substr(0, static_cast<std::size_t>(m.position(0))) + "\r\nDate: <date>\r\n" +
           response.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
}

asio::awaitable<std::string> read_body(http::Request& r) {
    std::string out;
    std::array<char, 7000> buf;
    for (;;) {
        auto [ec, n] = co_await r.body->read_some(asio::buffer(buf));
        out.append(buf.data(), n);
        // Any error ends the reading, the normal end included, and the caller gets the bytes so
        // far without learning which it was.
        if (ec) co_return out;
    }
}

std::string run_command(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // The output has been read to its end by now, so the command cannot be stuck on a full pipe
    // while this waits. An exit code of 3 is passed on as 3; an end by signal becomes -1.
    const int rc = ::pclose(pipe);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace http_server_test
