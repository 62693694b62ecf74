/*
 * Builds the help and usage text of one command and prints its command-line errors. render_usage
 * assembles the text from a UsageView, and render_help puts the description in front of it. Each
 * section after the usage lines opens with its own blank line and is skipped when its data is
 * empty, so leaving one out leaves no gap.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <ostream>

#include "text/ascii.hpp"

namespace cli::detail {
namespace {

// A titled block of flag lines, as the usage shows it.
std::string flag_block(const char* title, const std::vector<const Flag*>& flags) {
    std::string out = title;
    // flag_usages ends with a line feed. Left in place, it would add to the next section's own
    // line feeds and show two blank lines.
    out += text::trim_right(flag_usages(flags), text::kWhitespace);
    return out;
}

}  // namespace

std::string render_usage(const UsageView& view) {
    std::string out = "Usage:";
    if (!view.use_line.empty()) out += "\n  " + view.use_line;
    if (!view.subcommands.empty()) out += "\n  " + view.path + " [command]";
    if (!view.example.empty()) out += "\n\nExamples:\n" + view.example;
    if (!view.subcommands.empty()) {
        std::size_t width = 11;  // keeps short names in one tidy column
        // The width is never below the longest name, so the unsigned subtraction below cannot
        // wrap. At width 11, "completion" (10 letters) gets one space of padding plus the fixed
        // separator.
        for (const auto& sub : view.subcommands) width = std::max(width, sub.first.size());
        out += "\n\nAvailable Commands:";
        for (const auto& [name, desc] : view.subcommands) {
            out += "\n  " + name + std::string(width - name.size(), ' ') + " " + desc;
        }
    }
    if (!view.local_flags.empty()) out += flag_block("\n\nFlags:\n", view.local_flags);
    if (!view.inherited_flags.empty()) out += flag_block("\n\nGlobal Flags:\n", view.inherited_flags);
    if (!view.subcommands.empty()) {
        out += "\n\nUse \"" + view.path + " [command] --help\" for more information about a command.";
    }
    out += "\n";
    return out;
}

std::string render_help(const std::string& description, const UsageView& view) {
    std::string out(text::trim_right(description, text::kWhitespace));
    if (!out.empty()) out += "\n\n";
    return out + render_usage(view);
}

Flag help_flag(bool* target, const std::string& command_name, bool shorthand_free) {
    const std::string name = command_name.empty() ? std::string("this command") : command_name;
    return switch_flag("help", shorthand_free ? 'h' : '\0', "help for " + name, target);
}

sys::Status report(const sys::Error& error, const std::string& usage, std::ostream& err) {
    err << "Error: " << error.message() << "\n" << usage << "\n";
    return error;
}

}  // namespace cli::detail
