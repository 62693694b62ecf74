#pragma once
// A root command declared like the program's own, with fixed defaults (a
// Windows account, so the help shows escaped backslashes).
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace cli_test {

struct QuollLike {
    std::string config, host, ssh_host, ssh_user, ssh_key_file;
    bool debug = false;
    std::uint16_t port = 0, ssh_port = 0;

    int runs = 0;
    std::vector<std::string> args;  // positional arguments the action got
    cli::Command cmd;

    QuollLike();
    QuollLike(const QuollLike&) = delete;
    QuollLike& operator=(const QuollLike&) = delete;
};

struct Outcome {
    std::optional<std::string> error;  // the message of the error execute returned
    std::string out, err;
};

Outcome run(QuollLike& q, const std::vector<std::string>& args);

// Names of the initialisers and the action, in the order they ran. The two
// initialisers are registered once per process.
std::vector<std::string>& call_log();

extern const char* const kExample;
extern const char* const kVersion;

}  // namespace cli_test
