#pragma once
#include "http/response_writer.hpp"
#include "http/transport.hpp"

namespace proxy {

// Replaces the client response's headers with all of the upstream
// response's, every value in order, hop-by-hop ones included.
void copy_header(http::ResponseWriter& w, const http::Response& upstream);

}  // namespace proxy
