/*
 * Frames a request for the origin and sends it: request_head builds the whole head as one string,
 * or gives an error, and write_request sends that string and streams the body behind it. Both pick
 * the framing through is_chunked, so the head announces the framing the body is written in; the
 * request's length and chunked flag must not change between the two calls. The body moves in
 * pieces of at most 32 KiB, and the next is read only once the last is written, so a slow origin
 * holds back the source.
 */
#include "http/client/request_writer.hpp"

#include "text/quote.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <vector>

#include "http/chunked.hpp"
#include "http/client/errors.hpp"
#include "net/conn_io.hpp"

namespace http {

namespace asio = boost::asio;
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 32 * 1024;

// A field value must not end the line or the head early.
bool is_field_value(std::string_view s) {
    for (unsigned char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// Refuses what would end the line or begin a path, query or fragment; a port, as in "a:80",
// passes.
bool is_host(std::string_view s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '\\') return false;
    }
    return true;
}

// With force_query a bare "?" is kept: path "/a" and an empty query give "/a?".
std::string request_target(const Url& url) {
    std::string target = url.path.empty() ? std::string("/") : url.path;
    if (url.force_query || !url.raw_query.empty()) {
        target += '?';
        target += url.raw_query;
    }
    return target;
}

// For these methods a length of 0 is still declared; a GET with length 0 gets no Content-Length.
bool sends_zero_length(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// A negative length means unknown, which only chunks can carry; the flag wins over a declared
// length.
bool is_chunked(const Request& r) { return r.chunked || r.content_length < 0; }

// Headers the transport writes itself from the request's own fields.
bool written_by_transport(const std::string& key) {
    return key == "Host" || key == "User-Agent" || key == "Content-Length" || key == "Transfer-Encoding" ||
           key == "Trailer";
}

void add_field(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += value;
    out += "\r\n";
}

}  // namespace

bool has_body(const Request& request) { return is_chunked(request) || request.content_length > 0; }

sys::Result<std::string> request_head(const Request& r, std::string_view user_agent, bool ask_gzip) {
    if (!is_token(r.method)) return sys::Error("http: invalid method " + text::quote(r.method));
    const std::string& host = r.host.empty() ? r.url.host : r.host;
    if (!is_host(host)) return sys::Error("http: invalid Host header");

    std::string head;
    head.reserve(256);
    head += r.method;
    head += ' ';
    head += request_target(r.url);
    head += " HTTP/1.1\r\n";
    add_field(head, "Host", host);
    if (const auto* ua = r.header.values("User-Agent")) {
        // A User-Agent set on the request wins; set empty, none is sent.
        if (!ua->empty() && !ua->front().empty()) {
            if (!is_field_value(ua->front())) return sys::Error("http: invalid header field value for \"User-Agent\"");
            add_field(head, "User-Agent", ua->front());
        }
    } else {
        add_field(head, "User-Agent", user_agent);
    }
    if (is_chunked(r)) {
        add_field(head, "Transfer-Encoding", "chunked");
    } else if (r.content_length > 0 || sends_zero_length(r.method)) {
        add_field(head, "Content-Length", std::to_string(r.content_length));
    }
    for (const auto& [key, values] : r.header) {
        if (written_by_transport(key)) continue;
        if (!is_token(key)) return sys::Error("http: invalid header field name " + text::quote(key));
        for (const auto& value : values) {
            if (!is_field_value(value)) return sys::Error("http: invalid header field value for " + text::quote(key));
            add_field(head, key, value);
        }
    }
    if (r.close) add_field(head, "Connection", "close");
    if (ask_gzip) add_field(head, "Accept-Encoding", "gzip");
    head += "\r\n";
    return head;
}

asio::awaitable<WriteOutcome> write_request(net::Conn& conn, const std::string& head, Request& r) {
    WriteOutcome out;
    if (!has_body(r)) {
        net::Pacer pacer;
        auto [ec, n] = co_await net::write_all(conn, asio::buffer(head), pacer);
        out.ec = ec;
        co_return out;
    }

    const bool chunked = is_chunked(r);
    std::int64_t remaining = chunked ? -1 : r.content_length;
    std::vector<std::uint8_t> piece(kPiece);
    bool head_sent = false;
    for (;;) {
        std::size_t want = piece.size();
        // Never takes bytes past the declared length: a body of 40000 is asked for 32768, then, if
        // those all came, for 7232.
        if (!chunked) want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(want)));
        auto [rec, n] = co_await r.body->read_some(asio::buffer(piece.data(), want));
        out.body_read += static_cast<std::int64_t>(n);
        if (!chunked) remaining -= static_cast<std::int64_t>(n);
        // A declared length ends by count, without waiting for eof; chunks end only at eof.
        const bool at_end = chunked ? rec == asio::error::eof : remaining == 0;
        // Bytes that came with the error are dropped and no last chunk is sent, so the origin
        // cannot take a chunked body for complete.
        if (rec && rec != asio::error::eof) {
            out.ec = rec;
            out.body_failed = true;
            co_return out;
        }
        // Only a declared length gets here: 10 declared and eof after 4 leaves 6 remaining.
        if (!at_end && rec == asio::error::eof) {
            out.ec = ClientError::body_length;
            out.body_failed = true;
            co_return out;
        }

        // Head (once), the data (as a chunk when chunked), last chunk.
        std::array<asio::const_buffer, 5> bufs{};
        std::size_t k = 0;
        if (!head_sent) bufs[k++] = asio::buffer(head);
        std::optional<Chunk> chunk;
        // An empty chunk would end the body, so a read of nothing adds none. The chunk is declared
        // outside this block because the buffers only point at memory, which has to last until the
        // write is done.
        if (n > 0) {
            const asio::const_buffer data = asio::buffer(piece.data(), n);
            if (chunked) {
                for (const auto& framed : chunk.emplace(data).buffers()) bufs[k++] = framed;
            } else {
                bufs[k++] = data;
            }
        }
        // When eof comes with data, or before any, this shares one write with what precedes it.
        if (chunked && at_end) bufs[k++] = last_chunk();
        // After the head is out, an empty read without eof leaves nothing to write, and the loop
        // reads again.
        if (k > 0) {
            auto [wec, written] = co_await asio::async_write(conn, bufs, kAwait);
            if (wec) {
                out.ec = wec;
                co_return out;
            }
            head_sent = true;
        }
        if (at_end) co_return out;
    }
}

}  // namespace http
