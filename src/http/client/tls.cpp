#include "http/client/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <vector>

#include "sys/trusted_roots.hpp"

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;
namespace {

namespace ssl = asio::ssl;

// A TLS record holds at most 16 KiB of data.
constexpr std::size_t kRecord = 16 * 1024;

class TlsConn final : public net::ConnImpl {
public:
    TlsConn(net::Conn conn, ssl::context& context) : stream_(std::move(conn), context) {}

    ssl::stream<net::Conn>& stream() { return stream_; }

    asio::any_io_executor executor() override { return stream_.get_executor(); }

    void read_some(asio::mutable_buffer buffer, Handler handler) override {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, stream_.get_executor());
        stream_.async_read_some(
            buffer, asio::bind_cancellation_slot(
                        slot, asio::bind_executor(ex, [h = std::move(handler)](error_code ec, std::size_t n) mutable {
                            // Most servers close without close_notify; at a record
                            // boundary that is the ordinary end of the stream.
                            if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
                            std::move(h)(ec, n);
                        })));
    }

    void write_some(const WriteBuffers& buffers, Handler handler) override {
        // The stream encrypts one buffer per call: gather small pieces into
        // one record instead of sending a record for each.
        asio::const_buffer out = buffers[0];
        if (buffers[1].size() > 0 && out.size() < kRecord) {
            scratch_.clear();
            for (const auto& b : buffers) {
                const std::size_t n = std::min(b.size(), kRecord - scratch_.size());
                const auto* p = static_cast<const std::uint8_t*>(b.data());
                scratch_.insert(scratch_.end(), p, p + n);
                if (scratch_.size() == kRecord) break;
            }
            out = asio::buffer(scratch_);
        }
        stream_.async_write_some(out, std::move(handler));
    }

    error_code close_write() override { return asio::error::operation_not_supported; }

    error_code close() override { return stream_.next_layer().close(); }

private:
    ssl::stream<net::Conn> stream_;
    std::vector<std::uint8_t> scratch_;
};

std::string handshake_error(SSL* ssl, const error_code& ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "tls: handshake failed: EOF";
    return "tls: handshake failed: " + ec.message();
}

}  // namespace

TlsClient::TlsClient() = default;

TlsClient::~TlsClient() = default;

// Made on the first https request: loading the trusted roots costs about a
// megabyte that a proxy used only for plain requests and tunnels never needs.
ssl::context& TlsClient::context() {
    if (context_) return *context_;
    context_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = context_->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Without roots every certificate fails to verify, which is the safe
    // outcome; so a failure here needs no handling of its own.
    sys::add_trusted_roots(ctx);
    context_->set_verify_mode(ssl::verify_peer);
    static constexpr unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
    return *context_;
}

asio::awaitable<sys::Result<net::Conn>> TlsClient::handshake(net::Conn conn, const std::string& host) {
    auto impl = std::make_unique<TlsConn>(std::move(conn), context());
    SSL* ssl = impl->stream().native_handle();

    error_code not_ip;
    asio::ip::make_address(host, not_ip);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (not_ip) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }

    auto [ec] = co_await impl->stream().async_handshake(ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
        sys::Error error(handshake_error(ssl, ec), ec == asio::error::timed_out);
        impl->close();
        co_return error;
    }
    co_return net::Conn(std::move(impl));
}

}  // namespace http
