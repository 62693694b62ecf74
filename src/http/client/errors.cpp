#include "http/client/errors.hpp"

#include <string>

namespace http {
namespace {

class ClientCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http.client"; }

    std::string message(int value) const override {
        switch (static_cast<client_error>(value)) {
            case client_error::unexpected_eof: return "unexpected EOF";
            case client_error::gzip_header: return "gzip: invalid header";
            case client_error::gzip_checksum: return "gzip: invalid checksum";
            case client_error::gzip_data: return "gzip: corrupt deflate data";
            case client_error::body_length: return "http: request body shorter than its Content-Length";
        }
        return "http client error " + std::to_string(value);
    }
};

}  // namespace

const boost::system::error_category& client_category() {
    static const ClientCategory category;
    return category;
}

}  // namespace http
