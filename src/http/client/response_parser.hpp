#pragma once
// Parses a response head into our own header map and streams the body into
// buffers the reader hands in. Fields never pass through Beast's field
// container, whose 16-bit lengths would throw on long values.
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <string>

#include "http/header.hpp"

namespace http {

using boost::system::error_code;

class ResponseParser final : public boost::beast::http::basic_parser<false> {
public:
    // A head larger than this is refused; the body has no limit.
    static constexpr std::size_t kHeadLimit = 1 << 20;

    ResponseParser();

    int status_code() const { return status_code_; }
    const std::string& reason() const { return reason_; }
    int version() const { return version_; }
    Header& header() { return header_; }

    // Where the next body bytes go; body_size() counts what was put there.
    void set_output(void* data, std::size_t size) {
        out_ = static_cast<char*>(data);
        out_room_ = size;
        out_used_ = 0;
    }
    std::size_t body_size() const { return out_used_; }

private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take(string_view body, error_code& ec);

    int status_code_ = 0;
    int version_ = 11;
    std::string reason_;
    Header header_;
    char* out_ = nullptr;
    std::size_t out_room_ = 0;
    std::size_t out_used_ = 0;
};

}  // namespace http
