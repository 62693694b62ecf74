#pragma once
// The server's response writer for one request (internal to the HTTP server).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/conn_io.hpp"
#include "http/server/handler.hpp"
#include "http/server/server_conn.hpp"

namespace http {

class ServerResponseWriter final : public ResponseWriter, public Hijacker {
public:
    ServerResponseWriter(ServerConn& conn, const Request& request, RequestBody& body)
        : conn_(conn), request_(request), body_(body) {}

    Header& header() override;
    void write_header(int status) override;
    boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data) override {
        return send(data, false);
    }
    boost::asio::awaitable<boost::system::error_code> write_last(boost::asio::const_buffer data) override {
        return send(data, true);
    }
    boost::asio::awaitable<boost::system::error_code> flush() override;
    void abort() override { aborted_ = true; }
    Hijacker* hijacker() override { return this; }
    sys::Result<Hijacked> hijack() override;

    bool hijacked() const { return hijacked_; }

    // How the connection goes on after a response.
    enum class After { next_request, close, reset };
    // Completes the response once the handler has returned: the head if it
    // was not sent, the end of a chunked body, what is left of the request
    // body. A response whose body broke off ends the connection: by a reset
    // where only the end of the connection would mark the end of the body.
    boost::asio::awaitable<After> finish();

private:
    enum class Framing { none, length, chunked, until_close };

    // The status is 200 unless the handler set one.
    void settle_status();
    int code() const { return status_ != 0 ? status_ : 200; }
    bool body_allowed() const;
    // The response head (status line and fields), once the first piece of
    // the body or its end is known: how the body is framed, whether the
    // connection stays, the fields the server adds. known_length is the whole
    // body's length when it is known before the head goes out; first is the
    // start of the body, for guessing its type.
    std::string make_head(std::optional<std::int64_t> known_length, std::string_view first);
    // Fields of the handler's that the head leaves out.
    struct Dropped {
        bool content_length = false;
        bool connection = false;
    };
    // Sets the framing and declared length; the Content-Length the server
    // adds itself, if any.
    std::optional<std::int64_t> choose_framing(std::optional<std::int64_t> known_length, Dropped& dropped);
    // Whether the connection closes after this response; the Connection
    // value the server adds, if any.
    std::string_view choose_connection(Dropped& dropped);
    // The head for the status as settled; from here on it counts as sent
    // (whoever takes it writes it).
    std::string take_head(std::optional<std::int64_t> known_length, std::string_view first);
    // Takes the head and writes it alone, with no body byte.
    boost::asio::awaitable<boost::system::error_code> write_head(std::optional<std::int64_t> known_length);
    boost::asio::awaitable<boost::system::error_code> send(boost::asio::const_buffer data, bool last);
    boost::asio::awaitable<void> settle_request_body();

    ServerConn& conn_;
    net::Pacer pacer_;
    const Request& request_;
    RequestBody& body_;
    Header header_;                      // as of the status write, once there is one
    std::optional<Header> late_header_;  // what the handler changes after it
    int status_ = 0;
    Framing framing_ = Framing::none;
    std::int64_t declared_ = -1;  // the announced Content-Length
    std::int64_t written_ = 0;
    bool close_after_ = false;
    bool aborted_ = false;
    bool hijacked_ = false;
    boost::system::error_code write_error_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::time_t when);

}  // namespace http
