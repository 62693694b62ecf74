#include "proxy/copy_header.hpp"

namespace proxy {

void copy_header(http::ResponseWriter& w, http::Response& upstream) {
    // The upstream map's keys are canonical already, each value in order:
    // taking the map whole gives what adding value by value would, without
    // a copy of it.
    w.header() = std::move(upstream.header);
}

}  // namespace proxy
