/*
 * Implements the completion command, which prints a shell's script or help, and the hidden request
 * that such a script sends to get candidates. A request is answered in three steps: find which
 * command the words name, parse the remaining words against that command's flags, then print the
 * matches and a directive for the shell. Both paths build their flags in local storage and pass
 * pointers to them, so the owner must outlive the parse and the rendering.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <utility>

#include "cli/command.hpp"
#include "cli/completion_scripts.hpp"
#include "cli/help.hpp"
#include "cli/internal.hpp"
#include "text/quote.hpp"

namespace cli {
namespace detail {
namespace {

struct Shell {
    const char* name;
    // PROG stands for the program's name and is replaced when the help is printed.
    const char* load;  // how a user loads the script, for the shell's help
};

// The size is written out and must match the entries: a spare element would have a null name,
// which find_shell would then compare.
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

// Matches the exact name. The pointer leads into the static table, so it stays valid.
const Shell* find_shell(const std::string& name) {
    for (const Shell& s : kShells) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

Flag no_descriptions_flag(bool* target) {
    return switch_flag("no-descriptions", '\0', "disable completion descriptions", target);
}

std::string shell_short(const std::string& shell) { return "Generate the completion script for " + shell; }

std::vector<std::pair<std::string, std::string>> shell_list() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Shell& s : kShells) out.emplace_back(s.name, shell_short(s.name));
    return out;
}

// Takes `first` by value and appends to that copy, so the caller's list keeps its length.
std::vector<const Flag*> joined(std::vector<const Flag*> first, const std::vector<const Flag*>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// The usage of a completion command: its own flags and the root's.
UsageView completion_view(std::string path, const std::vector<Flag>& own,
                          const std::vector<const Flag*>& inherited) {
    // The view keeps pointers to the elements of `own`, so the caller has to hold that vector
    // until the text is rendered.
    UsageView view;
    view.path = std::move(path);
    view.local_flags = pointers(own, {});
    view.inherited_flags = inherited;
    return view;
}

// "completion" without a known shell only groups the shells: it shows its
// help, as any command without an action of its own does.
sys::Status show_shells(const std::string& program, const std::vector<const Flag*>& inherited,
                        const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Needed as the help flag's target but not read afterwards, since the same help is shown with
    // or without the flag.
    bool help = false;
    const std::vector<Flag> own{help_flag(&help, "completion", true)};
    UsageView view = completion_view(program + " completion", own, inherited);
    view.subcommands = shell_list();
    // Parsed only to catch bad flags. Positional words are not looked at, so "completion tcsh"
    // prints the help and succeeds.
    const ParseResult parsed = parse_flags(joined(inherited, view.local_flags), args, true);
    if (!parsed.status.ok()) return report(parsed.status.error(), render_usage(view), err);
    const std::string desc = "Generate the completion script of " + program +
                             " for the given shell.\nSee each shell's help for how to load it.\n";
    out << render_help(desc, view);
    return {};
}

// "completion SHELL": the script, or its help.
sys::Status print_script(const Shell& shell, const std::string& program,
                         const std::vector<const Flag*>& inherited, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err) {
    bool help = false;
    bool no_descriptions = false;
    const std::vector<Flag> own{no_descriptions_flag(&no_descriptions), help_flag(&help, shell.name, true)};
    UsageView view = completion_view(program + " completion " + shell.name, own, inherited);
    view.use_line = view.path + " [flags]";
    const ParseResult parsed = parse_flags(joined(inherited, view.local_flags), args, true);
    if (!parsed.status.ok()) return report(parsed.status.error(), render_usage(view), err);
    // Tested before the initializers and the argument check, so help appears even when extra words
    // follow.
    if (help) {
        const std::string desc = "Generate the completion script of " + program + " for " + shell.name +
                                 ".\n\nLoad it into the current shell with:\n\n" +
                                 replace_all(shell.load, "PROG", program);
        out << render_help(desc, view);
        return {};
    }
    run_initializers();
    // The shell's own word is already gone from the arguments, so a word left here is one too
    // many: "completion bash extra" is refused, naming "extra".
    if (!parsed.args.empty()) {
        const std::string message =
            "unknown command " + text::quote(parsed.args.front()) + " for " + text::quote(view.path);
        return report(sys::Error(message), render_usage(view), err);
    }
    out << completion_script(shell.name, program, !no_descriptions);
    return {};
}

using Candidates = std::vector<std::pair<std::string, std::string>>;  // name, description

// The command a completion request's words name, with the flags it knows:
// those it inherits (offered first) and its own.
struct NamedCommand {
    // How far the words led: root until "completion" is found, then completion, then shell once a
    // known shell follows.
    enum class Kind { root, completion, shell } kind = Kind::root;
    std::vector<Flag> own;  // the flags the parser adds to this command, held here
    std::vector<const Flag*> inherited;
    std::vector<const Flag*> local;

    std::vector<const Flag*> all() const { return joined(inherited, local); }
};

// Words that name the completion command, and then a shell, lead to that
// command; they are taken out of words. Nothing is written to unused.
void enter_completion_command(NamedCommand& c, const std::vector<const Flag*>& root_flags,
                              std::vector<std::string>& words, bool* unused) {
    // Words "-d completion bash" shrink to "-d bash" and then to "-d", leaving kind at shell. At
    // this point `local` still holds the root's flags, its added help and version among them.
    const auto at = first_positional(c.local, words);
    if (!at || words[*at] != "completion") return;
    erase_at(words, *at);
    c.kind = NamedCommand::Kind::completion;
    // Replacing `own` leaves the pointers in `local` dangling, so `local` has to be rebuilt before
    // it is used again. `inherited` gets the declared root flags only, which live in the command
    // itself.
    c.own = {help_flag(unused, "completion", true)};
    c.inherited = root_flags;
    c.local = pointers(c.own, {});

    // Searches again from the first word with the new flag set, since root flags may stand before
    // the shell's name.
    const auto shell_at = first_positional(c.all(), words);
    // An unknown word stays in the list; as a positional argument it later keeps the shell names
    // from being offered.
    if (!shell_at || find_shell(words[*shell_at]) == nullptr) return;
    // A copy, because the erase below would invalidate a reference.
    const std::string shell = words[*shell_at];
    erase_at(words, *shell_at);
    c.kind = NamedCommand::Kind::shell;
    c.own = {no_descriptions_flag(unused), help_flag(unused, shell, true)};
    c.local = pointers(c.own, {});
}

// The flags not given yet whose long or short form starts with current.
void offer_flags(const std::vector<const Flag*>& flags, const std::vector<const Flag*>& given,
                 const std::string& current, Candidates& out) {
    for (const Flag* f : sorted(flags)) {
        // Compares addresses, so `given` must come from a parse over these same Flag objects.
        if (std::find(given.begin(), given.end(), f) != given.end()) continue;
        const std::string name = "--" + f->name;
        // The two forms are matched separately: for a port flag with shorthand p, "-" offers both
        // --port and -p, "--p" only the long form and "-p" only the short one.
        if (name.starts_with(current)) out.emplace_back(name, f->usage);
        const std::string shorthand = std::string("-") + f->shorthand;
        if (f->shorthand != '\0' && shorthand.starts_with(current)) out.emplace_back(shorthand, f->usage);
    }
}

struct Answer {
    Candidates candidates;
    // The default leaves the shell free to complete file names.
    unsigned directive = directive_default;
};

// The candidates for current, the word being completed after words.
Answer answer_for(const NamedCommand& c, const std::vector<std::string>& words, const std::string& current,
                  std::ostream& err) {
    Answer a;
    // The pending flag is looked at before the status: after "-c" the next word is its value, so
    // the empty answer with the default directive is returned and not an error.
    const ParseResult parsed = parse_flags(c.all(), words, false);
    // The word is a flag's value: nothing to offer but file names.
    if (parsed.pending != nullptr) return a;
    if (!parsed.status.ok()) {
        err << parsed.status.error().message() << "\n";
        a.directive = directive_error;
        return a;
    }
    // After "--" a word starting with a dash is a positional argument, so flags are no longer
    // offered.
    const bool after_dashes = std::find(words.begin(), words.end(), "--") != words.end();
    if (!current.empty() && current[0] == '-' && !after_dashes) {
        // A word such as "--config=fo" is already in its value part: it gets no candidates and
        // keeps the default directive, so file names can complete it.
        if (current.find('=') == std::string::npos) {
            // Two calls keep inherited flags ahead of the command's own, each group sorted by
            // itself.
            offer_flags(c.inherited, parsed.changed, current, a.candidates);
            offer_flags(c.local, parsed.changed, current, a.candidates);
            a.directive = directive_no_file_comp;
        }
        return a;
    }
    // Shell names fit only as the first positional word: "completion b" offers bash, and an empty
    // word offers the whole table.
    if (c.kind == NamedCommand::Kind::completion && parsed.args.empty()) {
        for (const auto& [name, desc] : shell_list()) {
            if (name.starts_with(current)) a.candidates.emplace_back(name, desc);
        }
    }
    // The completion commands take no files, while a plain word at the root may still be completed
    // as one.
    if (c.kind != NamedCommand::Kind::root) a.directive = directive_no_file_comp;
    return a;
}

// One line per candidate, "name" or "name<TAB>description", then ":N".
void print_answer(const Answer& a, bool descriptions, std::ostream& out, std::ostream& err) {
    for (const auto& [name, desc] : a.candidates) {
        std::string line = name;
        if (descriptions && !desc.empty()) line += "\t" + desc;
        // A line break inside a description would otherwise be read as a further candidate.
        std::replace(line.begin(), line.end(), '\n', ' ');
        out << line << "\n";
    }
    // The directive line closes the answer on `out`; the readable form goes to `err`, apart from
    // the candidates.
    out << ":" << a.directive << "\n";
    err << "Completion ended with directive: " << directive_names(a.directive) << "\n";
}

}  // namespace

// Treats the directive as a set of bits and joins the names in table order: no-space with
// no-file-comp gives "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp". With none of the
// listed bits set, the default's name is returned.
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

sys::Status Command::run_completion_command(std::vector<std::string> args, std::ostream& out,
                                            std::ostream& err) {
    // The shell is the first positional word among the completion command's flags.
    bool help = false;
    // Included in the search so that the completion command's own help flag is recognised as a
    // flag while looking for the shell.
    const std::vector<Flag> own{detail::help_flag(&help, "completion", true)};
    const auto shell_at = detail::first_positional(detail::pointers(flags_, own), args);
    const detail::Shell* shell = shell_at ? detail::find_shell(args[*shell_at]) : nullptr;
    if (shell == nullptr) return detail::show_shells(name(), declared_flags(), args, out, err);
    // Removed so that print_script can treat any remaining positional word as an error.
    detail::erase_at(args, *shell_at);
    return detail::print_script(*shell, name(), declared_flags(), args, out, err);
}

void Command::answer_completion(std::vector<std::string> words, bool descriptions, std::ostream& out,
                                std::ostream& err) {
    // A request without words counts as completing an empty first word, which also makes back()
    // and pop_back() valid.
    if (words.empty()) words.emplace_back();
    const std::string current = words.back();
    words.pop_back();

    bool unused = false;  // a request reads the command line, it never applies it
    detail::NamedCommand command;
    // `own` must be filled before `local` takes pointers into it, and `command` is then passed by
    // reference, because a copy's pointers would still lead to this object.
    command.own = added_flags(&unused, &unused);
    command.local = detail::pointers(flags_, command.own);
    detail::enter_completion_command(command, declared_flags(), words, &unused);
    detail::print_answer(detail::answer_for(command, words, current, err), descriptions, out, err);
}

}  // namespace cli
