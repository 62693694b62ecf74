/*
 * Builds quoll's root command for the tests and runs it on string streams. Initialisers and action
 * leave their names in one process-wide log.
 */
#include "quoll_command.hpp"

#include "app/command.hpp"

namespace app_test {

std::vector<std::string>& call_log() {
    // Made on first use, so it is ready even for a command built before main.
    static std::vector<std::string> log;
    return log;
}

namespace {

void register_initializers() {
    // The static runs the lambda once, however many commands are built.
    static const bool once = [] {
        cli::on_initialize([] { call_log().push_back("first initializer"); });
        cli::on_initialize([] { call_log().push_back("second initializer"); });
        return true;
    }();
    (void)once;
}

}  // namespace

QuollCommand::QuollCommand() {
    register_initializers();
    app::declare_root(cmd, settings, "PC\\user", "C:\\Users\\user\\.ssh\\id_ed25519");
    // Captures this, so the object must stay where it was built.
    cmd.run = [this](cli::Command&, const std::vector<std::string>& a) {
        ++runs;
        args = a;
        call_log().push_back("action");
    };
}

Outcome run(QuollCommand& q, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Outcome o;
    const sys::Status status = q.cmd.execute(args, out, err);
    if (!status.ok()) o.error = status.error().message();
    o.out = out.str();
    o.err = err.str();
    return o;
}

}  // namespace app_test
