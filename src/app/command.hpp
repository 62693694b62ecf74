#pragma once
#include <string>

namespace cli {
class Command;
}

namespace app {

struct Settings;

// The root command's texts, version and flags as the program has them, each
// flag writing into `settings`. The defaults of the SSH user and key file
// are the account's, which the caller finds; the action is the caller's.
void declare_root(cli::Command& root, Settings& settings, const std::string& ssh_user,
                  const std::string& ssh_key_file);

// Runs the root command on the process's arguments; a command-line error or a
// start-up failure ends the process with a fatal exit.
void Execute();

}  // namespace app
