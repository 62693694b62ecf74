/*
 * Gives the HTTP client's error codes a Boost category with readable messages, and supplies the
 * error for a canceled operation.
 */
#include "http/client/errors.hpp"

#include <string>

namespace http {
namespace {

class ClientErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http.client"; }

    std::string message(int value) const override {
        switch (static_cast<ClientError>(value)) {
            case ClientError::unexpected_eof: return "unexpected EOF";
            case ClientError::gzip_header: return "gzip: invalid header";
            case ClientError::gzip_checksum: return "gzip: invalid checksum";
            case ClientError::gzip_data: return "gzip: corrupt deflate data";
            case ClientError::body_length: return "http: request body shorter than its Content-Length";
        }
        // Reached by values outside the enumeration, since an error code can carry any integer.
        return "http client error " + std::to_string(value);
    }
};

}  // namespace

// Boost compares categories by address by default, so every code has to refer to this one static
// object.
const boost::system::error_category& client_error_category() {
    static const ClientErrorCategory category;
    return category;
}

sys::Error canceled_error() { return sys::Error("context canceled"); }

}  // namespace http
