#pragma once
// A forwarded SSH channel seen as the transport's kind of connection.
#include "http/conn.hpp"
#include "ssh/channel.hpp"

namespace proxy {

http::Conn make_channel_conn(ssh::Channel channel);

}  // namespace proxy
