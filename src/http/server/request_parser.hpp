#pragma once
// Reads one request from the client: the head into a Request, then the body
// piece by piece into whatever buffer the handler reads into.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <string>

#include "http/request.hpp"

namespace http {

// Request heads up to 1 MiB are served; a little slack covers the request
// line and line ends.
inline constexpr std::uint32_t kMaxHeadBytes = 1048576 + 4096;

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    explicit RequestParser(Request& request);

    // After the head: 0 when the request can be served, otherwise the status
    // to refuse it with, and a detail for the reply body (may be empty).
    int refusal() const { return refusal_; }
    const std::string& refusal_detail() const { return refusal_detail_; }

    // The client sent "Expect: 100-continue" with an HTTP/1.1 request.
    bool expects_continue() const { return expect_continue_; }

    // Where the next body bytes go; taken() says how many went there.
    void set_body_target(boost::asio::mutable_buffer target) {
        target_ = target;
        taken_ = 0;
    }
    std::size_t taken() const { return taken_; }

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    std::size_t take(boost::beast::string_view body);
    void refuse(int status, std::string detail);

    Request& request_;
    bool head_done_ = false;
    int host_fields_ = 0;
    bool has_content_length_ = false;
    bool has_transfer_encoding_ = false;
    std::string transfer_encoding_;
    bool expect_continue_ = false;
    int refusal_ = 0;
    std::string refusal_detail_;
    boost::asio::mutable_buffer target_;
    std::size_t taken_ = 0;
};

}  // namespace http
