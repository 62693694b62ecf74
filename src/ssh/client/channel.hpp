#pragma once
// One "direct-tcpip" channel as a net::Conn, so the transport, TLS and
// tunnels run over it as over a TCP socket. The Conn is a handle on the
// channel's ChannelIo; closing or destroying it ends the channel.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "net/conn.hpp"

namespace ssh {

class ChannelIo;

// Reads give the data as it arrives, then end of file after the server's
// EOF or CLOSE, or after the connection ended, once buffered bytes are
// read. Writes send what the server's window allows and wait while it is
// used up; they fail with end of file after close_write() or close(), or
// once the channel or the connection has ended. close_write() sends
// SSH_MSG_CHANNEL_EOF; close() sends SSH_MSG_CHANNEL_CLOSE and ends pending
// operations with operation_aborted.
net::Conn make_channel_conn(std::shared_ptr<ChannelIo> io, boost::asio::any_io_executor executor);

}  // namespace ssh
