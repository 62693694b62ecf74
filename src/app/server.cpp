#include "app/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "app/memory_return.hpp"
#include "app/new_server.hpp"
#include "http/server/server.hpp"
#include "logging/logger.hpp"

namespace app {

namespace asio = boost::asio;

sys::Error Ssh::StartHttpProxyServer(const std::string& listen_host, std::uint16_t listen_port) const {
    // One thread runs it: completions posted from that thread then skip the
    // shared queue's lock and the wake-up of the poller. It lives as long as
    // the process: destroying it on Windows waits for every overlapped
    // operation to complete, and the SSH connection's read never does while
    // its socket is open, so a return from here would never reach the fatal
    // exit that follows it.
    static asio::io_context& io = *new asio::io_context(1);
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
            ReturnMemoryAfterRequests handler(io.get_executor(), *server.value());
            result = co_await http::serve(acceptor.value(), handler);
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
