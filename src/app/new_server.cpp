/*
 * Turns a key file and an SSH address into a ready proxy server, in an order where each step needs
 * the one before: key, connection, dial function, transport, handler. A failure to read or parse
 * the key, or to connect, is returned to the caller and ends the sequence there.
 */
#include "app/new_server.hpp"

#include "app/ssh_dial.hpp"
#include "env/version.hpp"
#include "logging/logger.hpp"
#include "ssh/host_key_check.hpp"
#include "ssh/private_key.hpp"
#include "ssh/secret.hpp"
#include "sys/accounts.hpp"
#include "sys/files.hpp"

namespace app {

namespace asio = boost::asio;

// The strings are taken by value so that they live in the coroutine's frame across the suspension
// in connect.
asio::awaitable<sys::Result<std::shared_ptr<proxy::Server>>> NewServer(asio::any_io_executor executor, std::string host,
                                                               std::uint16_t port, std::string user,
                                                               std::string key_file) {
    logging::debug("load key from", {{"file", key_file}});
    auto contents = sys::read_file(key_file);
    if (!contents) co_return contents.error();
    auto key = ssh::parse_private_key(
        ssh::ByteView(reinterpret_cast<const std::uint8_t*>(contents->data()), contents->size()));
    // Must follow the parse, which reads this buffer through a view, and precedes the key check so
    // that a failed parse goes through it too.
    ssh::Secret<std::string>{std::move(*contents)};  // the key file's text is wiped here
    if (!key) co_return key.error();

    const std::string address = host + ":" + std::to_string(port);
    logging::debug("dial to ssh server", {{"address", address}, {"user", user}});

    auto home = sys::home_directory();
    const char sep = sys::path_separator();
    const std::string known_hosts = (home ? home.value() : std::string()) + sep + ".ssh" + sep + "known_hosts";
    ssh::SessionConfig config;
    config.client_identification = std::string("SSH-2.0-quoll_") + env::git_version;
    config.user = user;
    config.key = key.value();
    // Captures copies, since the callback is moved away with the config and is called from the
    // connection's side.
    config.check_host_key = [known_hosts, host, port](const ssh::HostKey& presented) {
        return ssh::check_host_key(known_hosts, host, port, presented);
    };
    auto client = co_await ssh::Client::connect(executor, address, std::move(config));
    if (!client) co_return client.error();

    auto transport =
        std::make_unique<http::Transport>(make_ssh_dial(client.value()), std::string("quoll/") + env::git_version);
    auto direct = std::make_shared<proxy::Direct>(std::move(transport));
    // The client is shared between the dial function inside the transport and the server.
    co_return std::make_shared<proxy::Server>(client.value(), std::move(direct));
}

}  // namespace app
