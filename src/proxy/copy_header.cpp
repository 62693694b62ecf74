#include "proxy/copy_header.hpp"

namespace proxy {

void copy_header(http::ResponseWriter& w, const http::Response& upstream) {
    http::Header& out = w.header();
    out.clear();
    for (const auto& [key, values] : upstream.header)
        for (const auto& value : values) out.add(key, value);
}

}  // namespace proxy
