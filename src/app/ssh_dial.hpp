#pragma once
// Upstream connections over SSH: every dial opens one "direct-tcpip" channel
// of the one SSH connection, the host resolved on the server's side.
#include <memory>

#include "net/dial.hpp"
#include "ssh/client/client.hpp"

namespace app {

// The dial function holds its own reference to the client.
net::DialFunc make_ssh_dial(std::shared_ptr<ssh::Client> client);

}  // namespace app
