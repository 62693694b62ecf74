/*
 * Wraps another handler and arms a single one-second timer when a request completes; the timer's
 * callback frees the memory.
 */
#include "app/memory_return.hpp"

#include <chrono>

#include "sys/memory.hpp"

namespace app {

ReturnMemoryAfterRequests::ReturnMemoryAfterRequests(boost::asio::any_io_executor executor, http::Handler& inner)
    : inner_(inner), timer_(std::move(executor)) {}

boost::asio::awaitable<void> ReturnMemoryAfterRequests::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    co_await inner_.ServeHTTP(w, r);
    schedule();
}

void ReturnMemoryAfterRequests::schedule() {
    // Requests ending at 0.0 s and 0.4 s share the release at 1.0 s.
    if (scheduled_) return;
    scheduled_ = true;
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // Only the timer's destruction cancels it, and `this` is gone then.
        if (ec) return;
        // Cleared so that the next finished request can arm the timer again.
        scheduled_ = false;
        sys::return_free_memory();
    });
}

}  // namespace app
