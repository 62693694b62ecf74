/*
 * Sets the Windows counterparts of the POSIX socket options, partly through Winsock directly. Only
 * own_listen_port reports a failure; the other two are best effort and leave the connection usable
 * when an option is refused.
 */
#include "sys/socket_options.hpp"

#include <winsock2.h>
#include <mstcpip.h>

namespace sys {

void own_listen_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    const BOOL on = TRUE;
    if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) == SOCKET_ERROR) {
        // The option is set past Asio, so the Winsock error has to be put into ec by hand, in the
        // category Asio uses for system errors.
        ec.assign(WSAGetLastError(), boost::system::system_category());
    } else {
        // Otherwise an error left in ec by an earlier call would look like a failure of this one.
        ec.clear();
    }
}

void set_stream_options(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // Turns keep-alive on and sets both times at once, in milliseconds.
    tcp_keepalive times{};
    times.onoff = 1;
    times.keepalivetime = 15000;
    times.keepaliveinterval = 15000;
    DWORD returned = 0;
    WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr,
             nullptr);
}

void ack_promptly(boost::asio::ip::tcp::socket& socket) {
    // An ACK for every segment; MinGW's headers lack the name.
    constexpr DWORD kSetAckFrequency = _WSAIOW(IOC_VENDOR, 23);
    DWORD every_segment = 1;
    DWORD returned = 0;
    // The result is not looked at: where the request is refused, acknowledgements simply keep
    // their usual timing.
    WSAIoctl(socket.native_handle(), kSetAckFrequency, &every_segment, sizeof every_segment, nullptr, 0, &returned,
             nullptr, nullptr);
}

}  // namespace sys
