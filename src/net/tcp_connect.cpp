/*
 * Walks the address list in order and keeps the latest error and address, so that a failure of the
 * whole list can name both.
 */
#include "net/tcp_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<sys::Result<asio::ip::tcp::socket>> connect_first(asio::any_io_executor executor,
                                                                  const std::vector<asio::ip::tcp::endpoint>& addresses) {
    asio::ip::tcp::socket socket(executor);
    error_code ec;
    std::string tried;
    for (const auto& address : addresses) {
        // Each attempt gets a fresh socket, because one whose connect failed should not be used
        // for another try; the assignment closes the old one.
        socket = asio::ip::tcp::socket(executor);
        // as_tuple hands the error back as a one-element tuple instead of throwing it.
        std::tie(ec) = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
        if (!ec) break;
        std::ostringstream text;
        text << address;
        tried = text.str();
    }
    if (ec) co_return sys::Error("dial tcp " + tried + ": connect: " + sys::error_text(ec), ec == asio::error::timed_out);
    co_return std::move(socket);
}

}  // namespace net
