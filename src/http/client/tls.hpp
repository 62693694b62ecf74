#pragma once
// TLS to https origins over a dialled net::Conn: one context per transport, the
// system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured), the
// host name checked, HTTP/1.1 the only protocol offered.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "net/conn.hpp"
#include "sys/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace http {

class TlsClient {
public:
    TlsClient();
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Runs the client handshake over conn and gives a net::Conn that carries the
    // encrypted stream. host is the URL's host without port and brackets: it
    // is the server name sent (unless it is an IP literal) and the name or
    // address the certificate must hold. On failure conn is closed.
    boost::asio::awaitable<sys::Result<net::Conn>> handshake(net::Conn conn, const std::string& host);

private:
    boost::asio::ssl::context& context();

    std::unique_ptr<boost::asio::ssl::context> context_;
};

}  // namespace http
