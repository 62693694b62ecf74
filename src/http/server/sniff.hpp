#pragma once
// Content-Type guessing for a response body whose type the handler did not
// name, by the WHATWG MIME Sniffing rules for a resource of unknown type.
#include <string>
#include <string_view>

namespace http {

// How many leading bytes of a body the guess looks at.
inline constexpr std::size_t kSniffLength = 512;

// Always a usable Content-Type value; "application/octet-stream" when
// nothing better fits. Only the first kSniffLength bytes are considered.
std::string sniff_content_type(std::string_view data);

}  // namespace http
