#include "app/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "app/new_server.hpp"
#include "http/server/server.hpp"
#include "logging/logger.hpp"
#include "sys/memory.hpp"

namespace app {

namespace asio = boost::asio;

namespace {

// Memory freed by ended connections goes back to the system every few
// seconds, so RSS falls back after a burst.
asio::awaitable<void> trim_memory(asio::steady_timer& timer) {
    for (;;) {
        timer.expires_after(std::chrono::seconds(10));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        sys::return_free_memory();
    }
}

}  // namespace

sys::Error Ssh::StartHttpProxyServer(const std::string& listen_host, std::uint16_t listen_port) const {
    asio::io_context io;
    asio::steady_timer trim_timer(io);
    asio::co_spawn(io, trim_memory(trim_timer), asio::detached);
    sys::Status result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto server = co_await NewServer(io.get_executor(), host, port, user, key_file);
            if (!server) {
                result = server.error();
                co_return;
            }
            const std::string address = listen_host + ":" + std::to_string(listen_port);
            logging::info("start a proxy server at", {{"address", address}});
            logging::debug("or launch an socks5 server", {{"command", socks5(address)}});
            auto acceptor = http::listen(io, address);
            if (!acceptor) {
                result = acceptor.error();
                co_return;
            }
            result = co_await http::serve(acceptor.value(), *server.value());
        },
        [&](std::exception_ptr e) {
            if (e && result.ok()) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    result = sys::Error(ex.what());
                }
            }
            io.stop();
        });
    io.run();
    return result.ok() ? sys::Error("server stopped") : result.error();
}

std::string Ssh::socks5(const std::string& listen_address) const {
    return "ssh -f -p " + std::to_string(port) + " -i " + key_file + " -D " + listen_address + " -CqTnN " + user + "@" +
           host;
}

}  // namespace app
