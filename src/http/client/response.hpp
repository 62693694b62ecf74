#pragma once
// An origin's response as the client transport hands it out.
#include <memory>
#include <string>

#include "http/header.hpp"
#include "http/request.hpp"

namespace http {

struct Response {
    std::string status;  // "200 OK", as the origin sent it
    int status_code = 0;
    Header header;
    std::unique_ptr<Body> body;  // never null; closing it (destroying it) releases the connection
};

}  // namespace http
