#include "http/server/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <cstring>

#include "http/server/host_field.hpp"
#include "http/server/request_target.hpp"
#include "text/ascii.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

}  // namespace

RequestParser::RequestParser(Request& request) : request_(request) {
    header_limit(kMaxHeadBytes);
    body_limit(boost::none);
}

void RequestParser::refuse(int status, std::string detail) {
    if (refusal_ != 0) return;
    refusal_ = status;
    refusal_detail_ = std::move(detail);
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                                    beast::error_code&) {
    request_.method = std::string(method);
    request_.raw_target = std::string(target);
    request_.proto_major = version / 10;
    request_.proto_minor = version % 10;
    request_.proto = "HTTP/" + std::to_string(request_.proto_major) + "." + std::to_string(request_.proto_minor);
    if (request_.proto_major != 1) {
        refuse(505, "");
        return;
    }
    auto url = parse_request_target(request_.method, request_.raw_target);
    if (!url) {
        refuse(400, "malformed request target");
        return;
    }
    request_.url = std::move(*url);
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  beast::error_code&) {
    // Trailer fields of a chunked body are read and dropped: the handler has
    // the header map in hand already.
    if (head_done_) return;

    if (iequals(name, "Host")) {
        ++host_fields_;
        request_.host = std::string(value);
        return;
    }
    if (iequals(name, "Content-Length")) has_content_length_ = true;
    if (iequals(name, "Transfer-Encoding")) {
        if (has_transfer_encoding_) transfer_encoding_ += ",";
        transfer_encoding_ += std::string(value);
        has_transfer_encoding_ = true;
    }
    if (iequals(name, "Expect") && iequals(text::trim(value), "100-continue")) expect_continue_ = true;
    request_.header.add(std::string_view(name), std::string(value));
}

void RequestParser::on_header_impl(beast::error_code&) {
    head_done_ = true;
    if (has_transfer_encoding_) {
        // Both framings at once let a proxy and its origin disagree on where
        // the body ends.
        if (has_content_length_) {
            refuse(400, "");
        } else if (!iequals(text::trim(transfer_encoding_), "chunked")) {
            refuse(501, "Unsupported transfer encoding");
        }
    }
    if (host_fields_ > 1) refuse(400, "too many Host headers");
    // Obsolete line folding is replaced, not refused: the parser joins a
    // continuation line to its field with one space (RFC 9112 5.2 allows
    // either). A Host line with a continuation so holds a space, and is
    // refused here with every other invalid value.
    if (host_fields_ == 1 && !valid_host_field(request_.host)) refuse(400, "malformed Host header");
    const bool connect = request_.method == "CONNECT";
    if (host_fields_ == 0 && request_.proto_minor >= 1 && !connect) refuse(400, "missing required Host header");
    // An absolute target names the host itself; a Host field beside it is
    // not what the client asked for.
    if (!request_.url.scheme.empty()) request_.host = request_.url.host;
    if (connect && request_.url.path.empty()) request_.host = request_.url.host;

    request_.chunked = chunked();
    if (request_.chunked) {
        request_.content_length = -1;
    } else if (auto length = content_length()) {
        request_.content_length = static_cast<std::int64_t>(*length);
    } else {
        request_.content_length = 0;
    }
    request_.close = !keep_alive();
    expect_continue_ = expect_continue_ && request_.proto_minor >= 1 && request_.proto_major == 1;
}

std::size_t RequestParser::take(beast::string_view body) {
    const std::size_t room = target_.size() - taken_;
    const std::size_t n = body.size() < room ? body.size() : room;
    if (n > 0) std::memcpy(static_cast<char*>(target_.data()) + taken_, body.data(), n);
    taken_ += n;
    return n;
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) { return take(body); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) {
    return take(body);
}

}  // namespace http
