#pragma once
// A small command-line parser: one root command with persistent string, bool
// and uint16 flags in long and short form, generated help and usage text, a
// version flag, initialisers run before the action, and shell completion.
// Its output is part of the program's interface, so it is exact to the byte.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/flags.hpp"
#include "sys/error.hpp"

namespace cli {

class Command {
public:
    using Action = std::function<void(Command&, const std::vector<std::string>& args)>;

    std::string use;      // first word is the command's name
    std::string short_desc;
    std::string example;  // stored as given, printed under "Examples:"
    std::string version;  // non-empty: adds the -v/--version flag
    Action run;

    // Persistent flags, declared in this order; shorthand '\0' means none.
    void add_string_flag(std::string* target, std::string name, char shorthand, std::string def,
                         std::string usage);
    void add_bool_flag(bool* target, std::string name, char shorthand, bool def, std::string usage);
    void add_uint16_flag(std::uint16_t* target, std::string name, char shorthand, std::uint16_t def,
                         std::string usage);

    std::string name() const;
    // The usage text: "Usage:", examples, flags (as printed after "Error:").
    std::string usage_text() const;
    // The help: short description, empty line, usage text.
    std::string help_text() const;

    // Parses args (without the program path), prints help or version, runs
    // the initialisers and the action. A command-line error is printed as
    // "Error: ..." with the usage to err, then returned.
    sys::Status execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

private:
    std::vector<Flag> flags_;  // every declared flag is persistent
    bool help_ = false;        // targets of the flags the parser adds itself
    bool version_ = false;

    // The -h/--help and (with a version) -v/--version flags, pointed at the
    // given targets; a shorthand already in use is left out.
    std::vector<Flag> added_flags(bool* help, bool* version) const;
    std::vector<const Flag*> declared_flags() const;
    std::string use_line() const;
    // The description (trimmed; left out if empty), then the usage text.
    std::string text_with_usage(const std::string& description) const;
    // What a parsed command line asks for: help, the version or the action.
    void act(const std::vector<std::string>& args, std::ostream& out);

    // The completion command and its shell subcommands (args: the words
    // without "completion").
    sys::Status run_completion_command(std::vector<std::string> args, std::ostream& out, std::ostream& err);
    // The hidden completion request: candidates for the last word.
    void answer_completion(std::vector<std::string> words, bool descriptions, std::ostream& out,
                           std::ostream& err);
};

// Functions called, in order, after parsing and before any command's action.
void on_initialize(std::function<void()> initializer);

}  // namespace cli
