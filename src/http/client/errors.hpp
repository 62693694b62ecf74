#pragma once
// Errors of the client transport that no platform category names. Those
// that travel as error codes out of Body::read_some live in a category of
// their own, so that the reader can log their text.
#include <boost/system/error_code.hpp>

#include <type_traits>

#include "sys/error.hpp"

namespace http {

using boost::system::error_code;

enum class ClientError {
    unexpected_eof = 1,    // the origin closed before the end of the body
    gzip_header,           // a gzip member does not start like one
    gzip_checksum,         // CRC or length of a gzip member does not match
    gzip_data,             // the deflate data is corrupt
    body_length,           // the request body ended before its declared length
};

const boost::system::error_category& client_error_category();

inline boost::system::error_code make_error_code(ClientError e) {
    return {static_cast<int>(e), client_error_category()};
}

// What a round trip, or the copy of its response, ends with when the client
// that asked for it has gone.
sys::Error canceled_error();

}  // namespace http

template <>
struct boost::system::is_error_code_enum<http::ClientError> : std::true_type {};
