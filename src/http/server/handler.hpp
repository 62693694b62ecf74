#pragma once
// What a handler writes its response through, and the handler itself.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

#include "http/header.hpp"
#include "http/request.hpp"
#include "sys/error.hpp"

namespace http {

using boost::system::error_code;

// The client connection after a takeover: the server no longer reads,
// writes, times out or closes it.
struct Hijacked {
    boost::asio::ip::tcp::socket socket;
    std::vector<std::uint8_t> buffered;  // bytes read from the client beyond the request head
};

class Hijacker {
public:
    virtual ~Hijacker() = default;
    virtual sys::Result<Hijacked> hijack() = 0;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    // The response's fields. Once the status is written, what this returns
    // is a copy that no longer reaches the response: take it anew after
    // write_header rather than keeping the reference from before.
    virtual Header& header() = 0;
    // The first call sets the status; later ones only write a warning line.
    virtual void write_header(int status) = 0;
    // Writes body bytes, sending the head first (status 200 if none was set).
    virtual boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data) = 0;
    // Writes the last piece of the body. A response head not yet sent can
    // then announce the body's length instead of chunking it.
    virtual boost::asio::awaitable<boost::system::error_code> write_last(boost::asio::const_buffer data) {
        return write(data);
    }
    // Sends what is buffered to the client now.
    virtual boost::asio::awaitable<boost::system::error_code> flush() = 0;
    // The response cannot be completed (its body broke off): the server ends
    // the connection without the framing that would mark the body complete.
    virtual void abort() = 0;
    // nullptr when this writer cannot hand its connection over.
    virtual Hijacker* hijacker() = 0;
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace http
