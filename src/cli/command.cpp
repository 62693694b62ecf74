/*
 * Holds the root command's flags, builds its help text and carries out a command line. Execution
 * joins the declared flags with the help and version flags, hands completion words to their own
 * handlers, and otherwise parses and acts. Flags are passed around as pointers into vectors, so
 * those vectors must stay alive and unchanged while such a list is in use.
 */
#include "cli/command.hpp"

#include <ostream>
#include <utility>

#include "cli/help.hpp"
#include "cli/internal.hpp"

namespace cli {
namespace detail {

// One list for the whole process, created on first use, so registration works at whatever point it
// happens.
std::vector<std::function<void()>>& initializers() {
    static std::vector<std::function<void()>> list;
    return list;
}

// The list is not emptied: a second call runs every initializer again.
void run_initializers() {
    for (const auto& f : initializers()) f();
}

// The result points into `a` and `b`, in that order; growing or destroying either one leaves it
// dangling.
std::vector<const Flag*> pointers(const std::vector<Flag>& a, const std::vector<Flag>& b) {
    std::vector<const Flag*> out;
    for (const Flag& f : a) out.push_back(&f);
    for (const Flag& f : b) out.push_back(&f);
    return out;
}

void erase_at(std::vector<std::string>& words, std::size_t i) {
    words.erase(words.begin() + static_cast<long>(i));
}

}  // namespace detail

void on_initialize(std::function<void()> initializer) {
    detail::initializers().push_back(std::move(initializer));
}

void Command::add_string_flag(std::string* target, std::string name, char shorthand, std::string def,
                              std::string usage) {
    // The default is copied into the flag as text and then moved to the target, which therefore
    // holds it even if the flag is not given.
    flags_.push_back(Flag{std::move(name), shorthand, FlagType::string, std::move(usage), def, target});
    *target = std::move(def);
}

void Command::add_bool_flag(bool* target, std::string name, char shorthand, bool def, std::string usage) {
    flags_.push_back(
        Flag{std::move(name), shorthand, FlagType::boolean, std::move(usage), def ? "true" : "false", target});
    *target = def;
}

void Command::add_uint16_flag(std::uint16_t* target, std::string name, char shorthand, std::uint16_t def,
                              std::string usage) {
    flags_.push_back(
        Flag{std::move(name), shorthand, FlagType::uint16, std::move(usage), std::to_string(def), target});
    *target = def;
}

std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::vector<const Flag*> Command::declared_flags() const { return detail::pointers(flags_, {}); }

// `help` and `version` are where a parse stores its result: execute passes the members, while the
// help text passes locals it discards. A declared flag named "help" replaces the added one, and
// `help` is then left untouched.
std::vector<Flag> Command::added_flags(bool* help, bool* version) const {
    const std::vector<const Flag*> declared = declared_flags();
    const auto letter_free = [&](char c) { return detail::by_shorthand(declared, c) == nullptr; };
    std::vector<Flag> out;
    if (detail::by_name(declared, "help") == nullptr) {
        out.push_back(detail::help_flag(help, name(), letter_free('h')));
    }
    // The parameter `version` hides the member of that name, hence the `this->`.
    if (!this->version.empty() && detail::by_name(declared, "version") == nullptr) {
        const char shorthand = letter_free('v') ? 'v' : '\0';
        out.push_back(detail::switch_flag("version", shorthand, "version for " + name(), version));
    }
    return out;
}

std::string Command::use_line() const {
    // Every command has at least the help flag, so "[flags]" always shows.
    if (use.find("[flags]") != std::string::npos) return use;
    // "quoll" becomes "quoll [flags]".
    return use + " [flags]";
}

std::string Command::text_with_usage(const std::string& description) const {
    bool help = false;
    bool version_flag = false;
    // The view points into this local vector, so the text must be rendered before the function
    // returns.
    const std::vector<Flag> added = added_flags(&help, &version_flag);
    detail::UsageView view;
    view.path = name();
    view.use_line = use_line();
    view.example = example;
    view.local_flags = detail::pointers(flags_, added);
    return detail::render_help(description, view);
}

std::string Command::usage_text() const { return text_with_usage(""); }

std::string Command::help_text() const { return text_with_usage(short_desc); }

sys::Status Command::execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Reset so that a second call does not inherit the switches of the first.
    help_ = false;
    version_ = false;
    const std::vector<Flag> added = added_flags(&help_, &version_);
    const std::vector<const Flag*> flags = detail::pointers(flags_, added);

    // The completion commands exist only when named as the first positional
    // argument, so a command line of the program itself never meets them.
    if (const auto first = detail::first_positional(flags, args)) {
        const std::string& word = args[*first];
        // Only the command word is taken out; flags before it stay, so "-d completion bash" goes
        // on as "-d bash".
        std::vector<std::string> rest = args;
        detail::erase_at(rest, *first);
        if (word == "__complete" || word == "__completeNoDesc") {
            detail::run_initializers();
            answer_completion(std::move(rest), word == "__complete", out, err);
            // Succeeds whatever the answer was: a bad request is reported by the directive printed
            // with the candidates.
            return {};
        }
        if (word == "completion") return run_completion_command(std::move(rest), out, err);
    }

    const detail::ParseResult parsed = detail::parse_flags(flags, args, true);
    if (!parsed.status.ok()) return detail::report(parsed.status.error(), usage_text(), err);
    act(parsed.args, out);
    return {};
}

void Command::act(const std::vector<std::string>& args, std::ostream& out) {
    // Help wins over the version when both are given, and neither runs the initializers, so no
    // start-up work is done just to print text.
    if (help_) {
        out << help_text();
    } else if (!version.empty() && version_) {
        out << name() << " version " << version << "\n";
    } else if (!run) {
        out << help_text();
    } else {
        // Runs after parsing, so initializers see the final flag values.
        detail::run_initializers();
        run(*this, args);
    }
}

}  // namespace cli
