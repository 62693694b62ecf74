#include "cli/completion.hpp"

#include <array>
#include <ostream>
#include <utility>

#include "cli/command.hpp"
#include "cli/help.hpp"
#include "cli/internal.hpp"
#include "text/quote.hpp"

namespace cli {
namespace detail {
namespace {

struct Shell {
    const char* name;
    const char* load;  // how a user loads the script, for the shell's help
};

constexpr std::array<Shell, 4> kShells{{
    {"bash", "  source <(PROG completion bash)\n\n"
             "To load it in every new shell, save it where bash-completion looks:\n\n"
             "  PROG completion bash > ~/.local/share/bash-completion/completions/PROG\n"},
    {"fish", "  PROG completion fish | source\n\n"
             "To load it in every new shell:\n\n"
             "  PROG completion fish > ~/.config/fish/completions/PROG.fish\n"},
    {"powershell", "  PROG completion powershell | Out-String | Invoke-Expression\n\n"
                   "To load it in every new shell, add that line to your PowerShell profile.\n"},
    {"zsh", "  source <(PROG completion zsh)\n\n"
            "To load it in every new shell, save it as _PROG in a directory of $fpath\n"
            "(completion must be on: autoload -U compinit; compinit):\n\n"
            "  PROG completion zsh > \"${fpath[1]}/_PROG\"\n"},
}};

const Shell* find_shell(const std::string& name) {
    for (const Shell& s : kShells) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string shell_short(const std::string& shell) { return "Generate the completion script for " + shell; }

Flag no_descriptions_flag(bool* target) {
    Flag f;
    f.name = "no-descriptions";
    f.type = FlagType::boolean;
    f.usage = "disable completion descriptions";
    f.default_text = "false";
    f.target = target;
    return f;
}

std::vector<std::pair<std::string, std::string>> shell_list() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Shell& s : kShells) out.emplace_back(s.name, shell_short(s.name));
    return out;
}

void erase_at(std::vector<std::string>& words, std::size_t i) {
    words.erase(words.begin() + static_cast<long>(i));
}

}  // namespace

std::string directive_names(unsigned directive) {
    static constexpr std::array<std::pair<unsigned, const char*>, 6> kNames{{
        {directive_error, "ShellCompDirectiveError"},
        {directive_no_space, "ShellCompDirectiveNoSpace"},
        {directive_no_file_comp, "ShellCompDirectiveNoFileComp"},
        {directive_filter_ext, "ShellCompDirectiveFilterFileExt"},
        {directive_filter_dirs, "ShellCompDirectiveFilterDirs"},
        {directive_keep_order, "ShellCompDirectiveKeepOrder"},
    }};
    std::string out;
    for (const auto& [bit, name] : kNames) {
        if ((directive & bit) == 0) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out.empty() ? "ShellCompDirectiveDefault" : out;
}

}  // namespace detail

std::optional<std::string> Command::run_completion_command(std::vector<std::string> args,
                                                           std::ostream& out, std::ostream& err) {
    const std::string path = name() + " completion";
    const std::vector<const Flag*> inherited = declared_flags();
    bool help = false;

    std::vector<Flag> own{detail::help_flag(&help, "completion", true)};
    std::vector<const Flag*> all = detail::pointers(flags_, own);
    const auto shell_at = detail::first_positional(all, args);
    const detail::Shell* shell = shell_at ? detail::find_shell(args[*shell_at]) : nullptr;

    if (shell == nullptr) {
        // Without a known shell the command only groups the shells: show
        // its help, as for any command without an action of its own.
        detail::UsageView view;
        view.path = path;
        view.subcommands = detail::shell_list();
        view.local_flags = detail::pointers(own, {});
        view.inherited_flags = inherited;
        const detail::ParseResult parsed = detail::parse_flags(all, args, true);
        if (parsed.error) {
            err << "Error: " << *parsed.error << "\n" << detail::render_usage(view) << "\n";
            return parsed.error;
        }
        const std::string desc = "Generate the completion script of " + name() +
                                 " for the given shell.\nSee each shell's help for how to load it.\n";
        out << detail::render_help(desc, view);
        return std::nullopt;
    }

    detail::erase_at(args, *shell_at);
    bool no_descriptions = false;
    own = {detail::no_descriptions_flag(&no_descriptions), detail::help_flag(&help, shell->name, true)};
    all = detail::pointers(flags_, own);
    detail::UsageView view;
    view.path = path + " " + shell->name;
    view.use_line = view.path + " [flags]";
    view.local_flags = detail::pointers(own, {});
    view.inherited_flags = inherited;

    const detail::ParseResult parsed = detail::parse_flags(all, args, true);
    std::optional<std::string> error = parsed.error;
    if (!error && help) {
        const std::string desc = "Generate the completion script of " + name() + " for " + shell->name +
                                 ".\n\nLoad it into the current shell with:\n\n" +
                                 detail::replace_all(shell->load, "PROG", name());
        out << detail::render_help(desc, view);
        return std::nullopt;
    }
    if (!error) {
        detail::run_initializers();
        if (!parsed.args.empty()) {
            error = "unknown command " + text::quote(parsed.args.front()) + " for " + text::quote(view.path);
        }
    }
    if (error) {
        err << "Error: " << *error << "\n" << detail::render_usage(view) << "\n";
        return error;
    }
    out << detail::completion_script(shell->name, name(), !no_descriptions);
    return std::nullopt;
}

void Command::answer_completion(std::vector<std::string> words, bool descriptions, std::ostream& out,
                                std::ostream& err) {
    if (words.empty()) words.emplace_back();
    const std::string current = words.back();
    words.pop_back();

    // Find the command the words name, and the flags it knows: its own
    // (listed after) and those it inherits (listed first).
    bool help = false;
    bool version_flag = false;
    bool no_descriptions = false;
    std::vector<Flag> own = added_flags(&help, &version_flag);
    std::vector<const Flag*> inherited;
    std::vector<const Flag*> local = detail::pointers(flags_, own);
    enum class Context { root, completion, shell } context = Context::root;

    if (const auto at = detail::first_positional(local, words); at && words[*at] == "completion") {
        detail::erase_at(words, *at);
        context = Context::completion;
        own = {detail::help_flag(&help, "completion", true)};
        inherited = declared_flags();
        local = detail::pointers(own, {});
        std::vector<const Flag*> all = detail::pointers(flags_, own);
        if (const auto sh = detail::first_positional(all, words); sh && detail::find_shell(words[*sh])) {
            const std::string shell = words[*sh];
            detail::erase_at(words, *sh);
            context = Context::shell;
            own = {detail::no_descriptions_flag(&no_descriptions), detail::help_flag(&help, shell, true)};
            local = detail::pointers(own, {});
        }
    }
    std::vector<const Flag*> all = inherited;
    all.insert(all.end(), local.begin(), local.end());

    unsigned directive = detail::directive_default;
    std::vector<std::pair<std::string, std::string>> candidates;
    bool after_dashes = false;
    for (const std::string& w : words) after_dashes = after_dashes || w == "--";

    const detail::ParseResult parsed = detail::parse_flags(all, words, false);
    if (parsed.pending != nullptr) {
        // The word is a flag's value: nothing to offer but file names.
        directive = detail::directive_default;
    } else if (parsed.error) {
        err << parsed.error.value() << "\n";
        directive = detail::directive_error;
    } else if (!current.empty() && current[0] == '-' && !after_dashes) {
        if (current.find('=') == std::string::npos) {
            const auto offer = [&](const std::vector<const Flag*>& flags) {
                for (const Flag* f : detail::sorted(flags)) {
                    bool given = false;
                    for (const Flag* c : parsed.changed) given = given || c == f;
                    if (given) continue;
                    if (("--" + f->name).rfind(current, 0) == 0) candidates.emplace_back("--" + f->name, f->usage);
                    const std::string shorthand = std::string("-") + f->shorthand;
                    if (f->shorthand != '\0' && shorthand.rfind(current, 0) == 0) {
                        candidates.emplace_back(shorthand, f->usage);
                    }
                }
            };
            offer(inherited);
            offer(local);
            directive = detail::directive_no_file_comp;
        }
    } else if (context == Context::completion) {
        if (parsed.args.empty()) {
            for (const auto& [name, desc] : detail::shell_list()) {
                if (name.rfind(current, 0) == 0) candidates.emplace_back(name, desc);
            }
        }
        directive = detail::directive_no_file_comp;
    } else if (context == Context::shell) {
        directive = detail::directive_no_file_comp;
    }

    for (auto& [name, desc] : candidates) {
        std::string line = name;
        if (descriptions && !desc.empty()) line += "\t" + desc;
        for (char& c : line) {
            if (c == '\n') c = ' ';
        }
        out << line << "\n";
    }
    out << ":" << directive << "\n";
    err << "Completion ended with directive: " << detail::directive_names(directive) << "\n";
}

}  // namespace cli
