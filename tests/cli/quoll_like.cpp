/*
 * Builds a command whose flags write into the fields of the object that owns it, and runs it
 * against string streams. The constructor binds the flags and the action to its own members; run()
 * then executes the command and returns the error text with both outputs. Initializers and action
 * append to one process-wide log, which shows their order.
 */
#include "quoll_like.hpp"

namespace cli_test {

const char* const kExample =
    "  1: Generating a new key:\n"
    "  ssh-keygen -t ed25519 -C 'you@example.com' -f .ssh\n"
    "  2: Start the proxy server:\n"
    "  quoll -d -H <remote-host> -P <remote-port> -U <remote-user> -K $PWD/.ssh -p <local-port>\n";

const char* const kVersion = "0a1b2c3(Tue, 05 Mar 2024 14:07:09 +0100)";

// Entries pile up across runs until a caller clears the log.
std::vector<std::string>& call_log() {
    static std::vector<std::string> log;
    return log;
}

namespace {

void register_initializers() {
    // A static local is initialised once per process, so building a second QuollLike does not
    // register the pair again.
    static const bool once = [] {
        cli::on_initialize([] { call_log().push_back("first initializer"); });
        cli::on_initialize([] { call_log().push_back("second initializer"); });
        return true;
    }();
    (void)once;
}

}  // namespace

QuollLike::QuollLike() {
    register_initializers();
    cmd.use = "quoll";
    cmd.short_desc = "launch a HTTP proxy server over SSH.";
    cmd.example = kExample;
    cmd.version = kVersion;
    // The action captures this, so a copied object would still count runs on the original; the
    // header therefore deletes copying.
    cmd.run = [this](cli::Command&, const std::vector<std::string>& a) {
        ++runs;
        args = a;
        call_log().push_back("action");
    };
    cmd.add_string_flag(&config, "config", 'c', "config.toml", "configuration file");
    cmd.add_bool_flag(&debug, "debug", 'd', false, "run on debug mode");
    cmd.add_string_flag(&host, "host", '\0', "0.0.0.0", "ip address for local http proxy server listen to");
    cmd.add_uint16_flag(&port, "port", 'p', 8080, "port for local http proxy server listen to");
    cmd.add_string_flag(&ssh_host, "ssh-host", 'H', "127.0.0.1", "ssh host");
    cmd.add_uint16_flag(&ssh_port, "ssh-port", 'P', 22, "ssh port");
    cmd.add_string_flag(&ssh_user, "ssh-user", 'U', "PC\\user", "ssh user");
    cmd.add_string_flag(&ssh_key_file, "ssh-key-file", 'K', "C:\\Users\\user\\.ssh\\id_ed25519",
                        "ssh private key file");
}

Outcome run(QuollLike& q, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Outcome o;
    const sys::Status status = q.cmd.execute(args, out, err);
    if (!status.ok()) o.error = status.error().message();
    o.out = out.str();
    o.err = err.str();
    return o;
}

}  // namespace cli_test
