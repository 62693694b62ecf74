#pragma once
#include "http/server/handler.hpp"
#include "http/client/transport.hpp"

namespace proxy {

// Replaces the client response's headers with all of the upstream
// response's, every value in order, hop-by-hop ones included.
void copy_header(http::ResponseWriter& w, const http::Response& upstream);

}  // namespace proxy
