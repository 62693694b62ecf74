#pragma once
// Errors the server's response writer gives back to a handler.
#include <boost/system/error_code.hpp>

namespace http {

using boost::system::error_code;

enum class WriteError {
    hijacked = 1,      // the connection was taken over
    body_not_allowed,  // the status forbids a body
    content_length,    // more body than the declared Content-Length
};

const boost::system::error_category& write_error_category();

inline boost::system::error_code make_error_code(WriteError e) {
    return {static_cast<int>(e), write_error_category()};
}

}  // namespace http

template <>
struct boost::system::is_error_code_enum<http::WriteError> : std::true_type {};
