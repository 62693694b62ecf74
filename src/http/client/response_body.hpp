#pragma once
// The response of an exchange whose head is in, its body read from the
// pooled connection.
#include <memory>

#include "http/client/response.hpp"

namespace http {

class IdlePool;
class PersistConn;
class ResponseParser;

// The response to hand out once its head is in. A body already complete
// releases the connection at once; otherwise the body does when it is done:
// back to the pool when reusable, closed when not or when it is closed
// before its end. A gzip body asked for by the transport (ask_gzip) is
// inflated on the way.
Response make_response(std::shared_ptr<PersistConn> pc, std::unique_ptr<ResponseParser> parser,
                       const std::shared_ptr<IdlePool>& pool, bool reusable, bool ask_gzip);

}  // namespace http
