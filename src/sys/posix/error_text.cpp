/*
 * Words error codes through their own category.
 */
#include "sys/error.hpp"

namespace sys {

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

std::string reason_text(const boost::system::error_code& ec) {
    std::string text = ec.message();
    // "Connection refused" becomes "connection refused"; a text starting with two capitals, such
    // as an acronym, is kept.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace sys
