/*
 * Keeps what Beast's parser reports of a response: the head is copied into members, the body into
 * the memory last given to set_output, which has to stay valid while parsing goes on.
 */
#include "http/client/response_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace http {

using boost::system::error_code;

ResponseParser::ResponseParser() {
    header_limit(kHeadLimit);
    // Beast sets a default limit, which would fail long bodies.
    body_limit(boost::none);
}

void ResponseParser::on_response_impl(int code, string_view reason, int version, error_code&) {
    status_code_ = code;
    reason_.assign(reason.data(), reason.size());
    version_ = version;
}

void ResponseParser::on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) {
    header_.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
}

// With 100 bytes at hand and room for 60, copies 60 and sets need_buffer; an exact fit sets no
// error.
std::size_t ResponseParser::take(string_view body, error_code& ec) {
    const std::size_t n = std::min(body.size(), out_room_);
    if (n > 0) {
        std::memcpy(out_ + out_used_, body.data(), n);
        out_used_ += n;
        out_room_ -= n;
    }
    // The rest stays in the read buffer for the next call.
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
}

}  // namespace http
