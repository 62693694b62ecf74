#pragma once
// Gives freed memory back to the system after requests end.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/server/handler.hpp"

namespace app {

// Serves through `inner`, and a second after a request ends returns the
// heap's free pages to the system (at most once a second). The allocator
// keeps the pages of a burst's buffers otherwise, so the next burst's peak
// would sit on top of the last one's; and an idle proxy is never woken.
class ReturnMemoryAfterRequests : public http::Handler {
public:
    ReturnMemoryAfterRequests(boost::asio::any_io_executor executor, http::Handler& inner);
    boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

private:
    void schedule();

    http::Handler& inner_;
    boost::asio::steady_timer timer_;
    bool scheduled_ = false;
};

}  // namespace app
