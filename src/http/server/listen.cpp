/*
 * Turns a textual address into a listening TCP socket, or into an error whose text names the step
 * that failed. The address is split and its port parsed first, then the host picks one of three
 * routes: empty, IP literal or name to resolve. Each route ends in the same open, bind and listen
 * sequence, and no state outlives the call.
 */
#include "http/server/listen.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <string>

#include "sys/host_port.hpp"
#include "sys/socket_options.hpp"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    // Brackets keep the colons of an IPv6 address apart from the one before the port: ::1 with
    // port 80 gives "[::1]:80".
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

sys::Result<tcp::acceptor> open_bound(asio::io_context& io, const tcp::endpoint& endpoint, bool dual_stack,
                                     const std::string& shown) {
    tcp::acceptor acceptor(io);
    error_code ec;
    // Tracks the step under way, so that the single error return below can name it.
    std::string op = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        sys::own_listen_port(acceptor, ec);
        if (dual_stack) {
            error_code ignored;
            // This has to come before bind, which fixes the socket's address family behaviour. A
            // refusal is ignored, leaving a socket that may take IPv6 only.
            acceptor.set_option(asio::ip::v6_only(false), ignored);
        }
        op = "bind";
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) {
            op = "listen";
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
    }
    if (ec) return sys::Error("listen tcp " + shown + ": " + op + ": " + sys::reason_text(ec));
    return acceptor;
}

}  // namespace

sys::Result<tcp::acceptor> listen(asio::io_context& io, std::string_view address) {
    auto split = sys::split_host_port(address);
    if (!split) return sys::Error("listen tcp: " + split.error().message());
    const std::string& host = split->host;

    auto port = sys::parse_port(split->port);
    if (!port) return sys::Error("listen tcp: address " + std::string(address) + ": invalid port");

    if (host.empty()) {
        // All interfaces: IPv6 and IPv4 on one socket where the system has
        // IPv6, otherwise IPv4 alone.
        auto both = open_bound(io, tcp::endpoint(tcp::v6(), *port), true, std::string(address));
        // Any failure here, not just absent IPv6, leads to the IPv4 attempt, and then only that
        // attempt's error reaches the caller.
        if (both) return both;
        return open_bound(io, tcp::endpoint(tcp::v4(), *port), false, std::string(address));
    }

    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        const tcp::endpoint endpoint(literal, *port);
        return open_bound(io, endpoint, false, endpoint_text(endpoint));
    }

    tcp::resolver resolver(io);
    // This lookup blocks the calling thread. The port is passed as digits, so no service name is
    // looked up.
    auto results = resolver.resolve(host, std::to_string(*port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        return sys::Error("listen tcp: lookup " + host + ": " + (ec ? sys::reason_text(ec) : std::string("no such host")));
    }
    // IPv4 first, as most hosts names resolve to both and clients try it.
    tcp::endpoint chosen = results.begin()->endpoint();
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            chosen = entry.endpoint();
            break;
        }
    }
    return open_bound(io, chosen, false, endpoint_text(chosen));
}

}  // namespace http
