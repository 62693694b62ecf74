#include "http/server/response_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "http/chunked.hpp"
#include "http/server/errors.hpp"
#include "http/server/reason_phrase.hpp"
#include "http/server/sniff.hpp"
#include "logging/logger.hpp"
#include "sys/calendar.hpp"
#include "text/ascii.hpp"

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What is left of the request body is read and dropped up to this much to
// keep the connection; a larger rest is cheaper to cut off by closing.
constexpr std::int64_t kMaxDiscard = 256 * 1024;

// Reads and drops the rest of a request body; false when it was too much
// or failed. Apart from its caller, whose frame every response allocates,
// so that only a body left unread pays for the sink.
asio::awaitable<bool> discard_rest(RequestBody& body) {
    std::array<char, 16 * 1024> sink;
    std::int64_t total = 0;
    for (;;) {
        auto [ec, n] = co_await body.read_some(asio::buffer(sink));
        total += static_cast<std::int64_t>(n);
        if (ec == asio::error::eof) co_return true;
        if (ec || total > kMaxDiscard) co_return false;
    }
}

// A value must not end the field early: line breaks become blanks.
void append_value(std::string& out, std::string_view value) {
    const std::size_t start = out.size();
    out.append(value);
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
}

bool has_token(const Header& h, std::string_view key, std::string_view token) {
    const auto* values = h.values(key);
    if (!values) return false;
    for (std::string_view v : *values) {
        while (!v.empty()) {
            const std::size_t comma = v.find(',');
            const std::string_view item = text::trim(v.substr(0, comma));
            if (boost::beast::iequals(item, token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

// The Date field of every response: each second's text is made once.
const std::string& date_now() {
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != formatted) {
        text = http_date(now);
        formatted = now;
    }
    return text;
}

std::optional<std::int64_t> parse_length(std::string_view field) {
    const std::string_view text = text::trim(field);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

std::string http_date(std::time_t when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm tm = sys::utc_time(when);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

Header& ServerResponseWriter::header() {
    if (status_ == 0) return header_;
    // Changes after the status is written do not reach this response.
    if (!late_header_) late_header_ = header_;
    return *late_header_;
}

void ServerResponseWriter::write_header(int status) {
    if (hijacked_) {
        logging::write_line("http: response.WriteHeader on hijacked connection");
        return;
    }
    if (status_ != 0) {
        logging::write_line("http: superfluous response.WriteHeader call");
        return;
    }
    if (status < 100 || status > 999) {
        logging::write_line("http: invalid WriteHeader code " + std::to_string(status));
        return;
    }
    status_ = status;
}

bool ServerResponseWriter::body_allowed() const {
    const int c = code();
    return !((c >= 100 && c < 200) || c == 204 || c == 304);
}

std::optional<std::int64_t> ServerResponseWriter::choose_framing(std::optional<std::int64_t> known_length,
                                                                  Dropped& dropped) {
    const bool head_request = request_.method == "HEAD";
    declared_ = -1;
    if (const auto* values = header_.values("Content-Length")) {
        const std::string_view value = values->empty() ? std::string_view() : values->front();
        if (auto length = parse_length(value)) {
            declared_ = *length;
        } else {
            logging::write_line("http: invalid Content-Length of \"" + std::string(value) + "\"");
            dropped.content_length = true;
        }
    }

    std::optional<std::int64_t> server_length;
    if (!body_allowed()) {
        // A 304 may state the length of the representation it stands for.
        if (code() != 304) dropped.content_length = true;
        declared_ = -1;
        framing_ = Framing::none;
    } else if (declared_ >= 0) {
        framing_ = head_request ? Framing::none : Framing::length;
    } else if (known_length && !(head_request && *known_length == 0)) {
        declared_ = *known_length;
        server_length = *known_length;
        framing_ = head_request ? Framing::none : Framing::length;
    } else if (head_request) {
        framing_ = Framing::none;
    } else if (request_.proto_minor >= 1) {
        framing_ = Framing::chunked;
    } else {
        framing_ = Framing::until_close;
        close_after_ = true;
    }
    // A body known to fall short of its announced length cannot be followed
    // by another response.
    if (known_length && framing_ == Framing::length && *known_length < declared_) close_after_ = true;
    return server_length;
}

std::string_view ServerResponseWriter::choose_connection(Dropped& dropped) {
    const bool handler_close = has_token(header_, "Connection", "close");
    close_after_ = close_after_ || handler_close || request_.close || conn_.input_broken;
    if (close_after_) {
        if (handler_close) return {};
        dropped.connection = true;
        return "close";
    }
    if (request_.proto_minor == 0 && !header_.has("Connection")) return "keep-alive";
    return {};
}

std::string ServerResponseWriter::make_head(std::optional<std::int64_t> known_length, std::string_view first) {
    const Header& h = header_;
    Dropped dropped;
    const std::optional<std::int64_t> server_length = choose_framing(known_length, dropped);
    std::optional<std::string> content_type;
    if (body_allowed() && !first.empty() && !h.has("Content-Type") && !h.has("Content-Encoding")) {
        content_type = sniff_content_type(first);
    }
    const std::string_view connection = choose_connection(dropped);
    const auto left_out = [&](std::string_view key) {
        // The server frames the body itself.
        return key == "Transfer-Encoding" || (dropped.content_length && key == "Content-Length") ||
               (dropped.connection && key == "Connection") || !is_token(key);
    };

    std::string out;
    out.reserve(256);
    out += request_.proto_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += status_line_text(code());
    out += "\r\n";
    const auto field = [&out](std::string_view key, std::string_view value) {
        out += key;
        out += ": ";
        append_value(out, value);
        out += "\r\n";
    };
    for (const auto& [key, values] : h) {
        if (left_out(key)) continue;
        for (const std::string& value : values) field(key, value);
    }
    if (content_type) field("Content-Type", *content_type);
    if (!connection.empty()) field("Connection", connection);
    if (framing_ == Framing::chunked) field("Transfer-Encoding", "chunked");
    if (!h.has("Date")) field("Date", date_now());
    if (server_length) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, *server_length).ptr;
        field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    out += "\r\n";
    return out;
}

void ServerResponseWriter::settle_status() {
    if (status_ == 0) status_ = 200;
}

std::string ServerResponseWriter::take_head(std::optional<std::int64_t> known_length, std::string_view first) {
    settle_status();
    std::string head = make_head(known_length, first);
    conn_.head_sent = true;
    return head;
}

asio::awaitable<error_code> ServerResponseWriter::write_head(std::optional<std::int64_t> known_length) {
    const std::string head = take_head(known_length, {});
    auto [ec, ignored] = co_await asio::async_write(conn_.socket, asio::buffer(head), kAwait);
    co_return ec;
}

asio::awaitable<error_code> ServerResponseWriter::send(asio::const_buffer data, bool last) {
    if (hijacked_) co_return make_error_code(WriteError::hijacked);
    if (write_error_) co_return write_error_;
    // A write fixes the status (200 unless set) and the header even when it
    // writes nothing.
    settle_status();
    if (!body_allowed()) co_return make_error_code(WriteError::body_not_allowed);

    std::string head;
    if (!conn_.head_sent) {
        if (data.size() == 0 && !last) co_return error_code();
        const std::string_view first(static_cast<const char*>(data.data()), data.size());
        // The head goes out with the first piece of the body, in one write.
        head = take_head(last ? std::optional<std::int64_t>(static_cast<std::int64_t>(data.size())) : std::nullopt,
                         first.substr(0, kSniffLength));
    }

    std::size_t n = data.size();
    const bool overflow = declared_ >= 0 && written_ + static_cast<std::int64_t>(n) > declared_;
    if (overflow) n = 0;

    std::optional<Chunk> chunk;
    std::array<asio::const_buffer, 4> pieces{};
    std::size_t count = 0;
    if (!head.empty()) pieces[count++] = asio::buffer(head);
    if (n > 0) {
        if (framing_ == Framing::chunked) {
            for (const auto& piece : chunk.emplace(asio::buffer(data.data(), n)).buffers()) pieces[count++] = piece;
        } else if (framing_ == Framing::length || framing_ == Framing::until_close) {
            pieces[count++] = asio::buffer(data.data(), n);
        }
    }
    if (count > 0) {
        auto [ec, ignored] = co_await net::write_all(conn_.socket, pieces, pacer_);
        if (ec) {
            write_error_ = ec;
            close_after_ = true;
            co_return ec;
        }
    }
    written_ += static_cast<std::int64_t>(n);
    if (overflow) co_return make_error_code(WriteError::content_length);
    co_return error_code();
}

asio::awaitable<error_code> ServerResponseWriter::flush() {
    if (hijacked_) co_return make_error_code(WriteError::hijacked);
    if (write_error_) co_return write_error_;
    if (conn_.head_sent) co_return error_code();
    // The head goes out now, before any body: its length is not known yet.
    const error_code ec = co_await write_head(std::nullopt);
    if (ec) {
        write_error_ = ec;
        close_after_ = true;
    }
    co_return ec;
}

sys::Result<Hijacked> ServerResponseWriter::hijack() {
    if (hijacked_) return sys::Error("http: connection has been hijacked");
    if (conn_.head_sent) return sys::Error("http: connection cannot be taken over after the response was written");
    hijacked_ = true;
    conn_.hijacked = true;
    const auto pending = conn_.buffer.data();
    const auto* bytes = static_cast<const std::uint8_t*>(pending.data());
    std::vector<std::uint8_t> buffered(bytes, bytes + pending.size());
    conn_.buffer.consume(pending.size());
    // Nothing of the server's may wait on the connection it hands over (a
    // watch for the client leaving ends here).
    error_code ignored;
    conn_.socket.cancel(ignored);
    return Hijacked{std::move(conn_.socket), std::move(buffered)};
}

asio::awaitable<void> ServerResponseWriter::settle_request_body() {
    if (close_after_ || request_.close) co_return;
    if (conn_.input_broken) {
        close_after_ = true;
        co_return;
    }
    if (body_.complete()) co_return;
    // The client holds its body back until it hears "100 Continue"; reading
    // would wait for bytes that never come.
    if (body_.continue_pending()) {
        close_after_ = true;
        co_return;
    }
    // Two statements on purpose: g++ 12 miscompiled the one-line form
    // `if (!co_await discard_rest(body_)) ...` here, and every connection
    // was reset after its first response.
    const bool kept = co_await discard_rest(body_);
    if (!kept) close_after_ = true;
}

asio::awaitable<ServerResponseWriter::After> ServerResponseWriter::finish() {
    if (hijacked_ || write_error_) co_return After::close;
    if (aborted_) {
        // The status and headers stand even when no body byte came: the
        // client gets them, then an end that its framing shows as a cut.
        if (!conn_.head_sent) {
            if (co_await write_head(std::nullopt)) co_return After::close;
        }
        // Chunked and declared lengths show the cut by what is missing; a
        // body that ends with the connection would pass for whole.
        co_return framing_ == Framing::until_close ? After::reset : After::close;
    }
    if (!conn_.head_sent) {
        co_await settle_request_body();
        if (co_await write_head(0)) co_return After::close;
    } else {
        if (framing_ == Framing::chunked) {
            auto [ec, ignored] = co_await asio::async_write(conn_.socket, last_chunk(), kAwait);
            if (ec) co_return After::close;
        }
        if (framing_ == Framing::length && written_ < declared_) close_after_ = true;
        if (framing_ == Framing::until_close) close_after_ = true;
        co_await settle_request_body();
    }
    co_return close_after_ || conn_.input_broken ? After::close : After::next_request;
}

}  // namespace http
