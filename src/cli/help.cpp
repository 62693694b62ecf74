#include "cli/help.hpp"

#include <algorithm>

namespace cli::detail {

std::string render_usage(const UsageView& view) {
    std::string out = "Usage:";
    if (!view.use_line.empty()) out += "\n  " + view.use_line;
    if (!view.subcommands.empty()) out += "\n  " + view.path + " [command]";
    if (!view.example.empty()) out += "\n\nExamples:\n" + view.example;
    if (!view.subcommands.empty()) {
        std::size_t width = 11;  // keeps short names in one tidy column
        for (const auto& sub : view.subcommands) width = std::max(width, sub.first.size());
        out += "\n\nAvailable Commands:";
        for (const auto& [name, desc] : view.subcommands) {
            out += "\n  " + name + std::string(width - name.size(), ' ') + " " + desc;
        }
    }
    if (!view.local_flags.empty()) out += "\n\nFlags:\n" + trim_right(flag_usages(view.local_flags));
    if (!view.inherited_flags.empty()) {
        out += "\n\nGlobal Flags:\n" + trim_right(flag_usages(view.inherited_flags));
    }
    if (!view.subcommands.empty()) {
        out += "\n\nUse \"" + view.path + " [command] --help\" for more information about a command.";
    }
    out += "\n";
    return out;
}

std::string render_help(const std::string& description, const UsageView& view) {
    std::string out = trim_right(description);
    if (!out.empty()) out += "\n\n";
    return out + render_usage(view);
}

Flag help_flag(bool* target, const std::string& command_name, bool shorthand_free) {
    Flag f;
    f.name = "help";
    f.shorthand = shorthand_free ? 'h' : '\0';
    f.type = FlagType::boolean;
    f.usage = "help for " + (command_name.empty() ? std::string("this command") : command_name);
    f.default_text = "false";
    f.target = target;
    return f;
}

}  // namespace cli::detail
