#pragma once
// The program's own root command, declared with fixed account defaults (a
// Windows account, so the help shows escaped backslashes) and an action
// that only records its calls.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "cli/command.hpp"

namespace app_test {

struct QuollCommand {
    app::Settings settings;

    int runs = 0;
    std::vector<std::string> args;  // positional arguments the action got
    cli::Command cmd;

    QuollCommand();
    QuollCommand(const QuollCommand&) = delete;
    QuollCommand& operator=(const QuollCommand&) = delete;
};

struct Outcome {
    std::optional<std::string> error;  // the message of the error execute returned
    std::string out, err;
};

Outcome run(QuollCommand& q, const std::vector<std::string>& args);

// Names of the initialisers and the action, in the order they ran. The two
// initialisers are registered once per process.
std::vector<std::string>& call_log();

}  // namespace app_test
