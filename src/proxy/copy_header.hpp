#pragma once
#include "http/server/handler.hpp"
#include "http/client/transport.hpp"

namespace proxy {

// Replaces the client response's headers with all of the upstream
// response's, every value in order, hop-by-hop ones included. The upstream
// header is taken, not copied: it is left empty.
void copy_header(http::ResponseWriter& w, http::Response& upstream);

}  // namespace proxy
