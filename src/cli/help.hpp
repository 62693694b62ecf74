#pragma once
// Help and usage text of any command the parser knows: the root command and
// the completion commands.
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "cli/flags.hpp"
#include "sys/error.hpp"

namespace cli::detail {

struct UsageView {
    std::string path;      // "quoll completion bash"
    std::string use_line;  // empty for a command that only groups others
    std::string example;
    std::vector<std::pair<std::string, std::string>> subcommands;  // name, short description
    std::vector<const Flag*> local_flags;
    std::vector<const Flag*> inherited_flags;
};

std::string render_usage(const UsageView& view);
// The description with trailing white space removed, an empty line, the usage.
std::string render_help(const std::string& description, const UsageView& view);

// "help for NAME" as the -h/--help flag of a command.
Flag help_flag(bool* target, const std::string& command_name, bool shorthand_free);

// Prints a command-line error as every command does, "Error: ..." and the
// usage, and passes the error on.
sys::Status report(const sys::Error& error, const std::string& usage, std::ostream& err);

}  // namespace cli::detail
