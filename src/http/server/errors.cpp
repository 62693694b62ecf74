/*
 * Gives the response writer's failures their own Boost error category, so they travel as plain
 * error_code values and still yield readable messages.
 */
#include "http/server/errors.hpp"

#include <string>

namespace http {
namespace {

class WriteErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http.server"; }
    std::string message(int value) const override {
        switch (static_cast<WriteError>(value)) {
            case WriteError::hijacked: return "http: connection has been hijacked";
            case WriteError::body_not_allowed: return "http: request method or response status code does not allow body";
            case WriteError::content_length: return "http: wrote more than the declared Content-Length";
        }
        // Reached by a value no case names.
        return "http: write error";
    }
};

}  // namespace

// An error_code keeps a pointer to its category, so one static instance serves them all.
const boost::system::error_category& write_error_category() {
    static const WriteErrorCategory category;
    return category;
}

}  // namespace http
