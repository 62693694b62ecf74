#pragma once
// Undoes Content-Encoding gzip while the body is read.
#include <memory>

#include "http/request.hpp"

namespace http {

// Reads the compressed bytes from inner and gives them back inflated. Several
// gzip members in a row are one body; a truncated or corrupt stream fails the
// read that meets it; an empty body stays empty.
std::unique_ptr<Body> make_gzip_body(std::unique_ptr<Body> inner);

}  // namespace http
