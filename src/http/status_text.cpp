#include "http/status_text.hpp"

#include <cstdio>

namespace http {

std::string status_text(int code, std::string_view reason) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", code);
    std::string out = digits;
    if (!reason.empty()) {
        out += ' ';
        out += reason;
    }
    return out;
}

}  // namespace http
