/*
 * Declares the root command, binds its flags to one static Settings object and runs it on the
 * process's arguments. The user name and home directory are looked up first, because flag defaults
 * are built from them. Execution parses the arguments, runs the initializers and then calls the
 * action, which starts the proxy with the settings as parsed.
 */
#include "app/command.hpp"

#include <iostream>

#include "app/initializers.hpp"
#include "app/server.hpp"
#include "app/settings.hpp"
#include "cli/command.hpp"
#include "env/version.hpp"
#include "logging/logger.hpp"
#include "sys/accounts.hpp"
#include "sys/arguments.hpp"
#include "sys/console.hpp"
#include "sys/platform.hpp"

namespace app {
namespace {

constexpr const char* kExample =
    "  1: Generating a new key:\n"
    "  ssh-keygen -t ed25519 -C 'you@example.com' -f .ssh\n"
    "  2: Start the proxy server:\n"
    "  quoll -d -H <remote-host> -P <remote-port> -U <remote-user> -K $PWD/.ssh -p <local-port>\n";

// The server call comes back only with an error, so reaching the next line always means failure
// and the fatal exit needs no condition.
void run(cli::Command&, const std::vector<std::string>&) {
    const Settings& s = settings();
    const Ssh ssh{s.ssh_host, s.ssh_port, s.ssh_user, s.ssh_key_file};
    const sys::Error err = ssh.StartHttpProxyServer(s.host, s.port);
    logging::fatal(err.message());
}

}  // namespace

Settings& settings() {
    static Settings s;
    return s;
}

// Each add call keeps the pointer to its field and writes the default there at once, so `s` has to
// outlive `root`.
void declare_root(cli::Command& root, Settings& s, const std::string& ssh_user, const std::string& ssh_key_file) {
    root.use = "quoll";
    root.short_desc = "launch a HTTP proxy server over SSH.";
    root.example = kExample;
    root.version = env::Version();
    root.add_string_flag(&s.config, "config", 'c', "config.toml", "configuration file");
    root.add_bool_flag(&s.debug, "debug", 'd', false, "run on debug mode");
    // Loopback by default: the proxy asks for no credentials, so every
    // interface would offer the SSH server's network to anyone nearby.
    root.add_string_flag(&s.host, "host", '\0', "127.0.0.1", "ip address for local http proxy server listen to");
    root.add_uint16_flag(&s.port, "port", 'p', 8080, "port for local http proxy server listen to");
    root.add_string_flag(&s.ssh_host, "ssh-host", 'H', "127.0.0.1", "ssh host");
    root.add_uint16_flag(&s.ssh_port, "ssh-port", 'P', 22, "ssh port");
    root.add_string_flag(&s.ssh_user, "ssh-user", 'U', ssh_user, "ssh user");
    root.add_string_flag(&s.ssh_key_file, "ssh-key-file", 'K', ssh_key_file, "ssh private key file");
}

void Execute() {
    // Initializers run in the order they are registered: the logger's threshold must be set before
    // init_config logs the file it loaded.
    cli::on_initialize(init_logger);
    cli::on_initialize(init_config);

    auto user = sys::current_user_name();
    if (!user) logging::fatal(user.error().message());
    auto home = sys::home_directory();
    if (!home) logging::fatal(home.error().message());
    const char sep = sys::path_separator();
    cli::Command root;
    // With home /home/ann and separator '/', the key default is /home/ann/.ssh/id_ed25519.
    declare_root(root, settings(), user.value(), home.value() + sep + ".ssh" + sep + "id_ed25519");
    root.run = run;

    sys::prepare_standard_streams();
    sys::raise_open_file_limit();
    sys::exit_if_started_from_explorer();
    const sys::Status status = root.execute(sys::process_arguments(), std::cout, std::cerr);
    if (!status.ok()) {
        std::cerr.flush();
        logging::fatal(status.error().message());
    }
    std::cout.flush();
}

}  // namespace app
