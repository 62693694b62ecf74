#include "cli/command.hpp"

#include <ostream>
#include <utility>

#include "cli/help.hpp"
#include "cli/internal.hpp"

namespace cli {
namespace detail {

std::vector<std::function<void()>>& initializers() {
    static std::vector<std::function<void()>> list;
    return list;
}

void run_initializers() {
    for (const auto& f : initializers()) f();
}

std::vector<const Flag*> pointers(const std::vector<Flag>& a, const std::vector<Flag>& b) {
    std::vector<const Flag*> out;
    for (const Flag& f : a) out.push_back(&f);
    for (const Flag& f : b) out.push_back(&f);
    return out;
}

}  // namespace detail

void on_initialize(std::function<void()> initializer) {
    detail::initializers().push_back(std::move(initializer));
}

namespace {

Flag make_flag(std::string name, char shorthand, FlagType type, std::string usage, std::string def) {
    Flag f;
    f.name = std::move(name);
    f.shorthand = shorthand;
    f.type = type;
    f.usage = std::move(usage);
    f.default_text = std::move(def);
    return f;
}

}  // namespace

void Command::add_string_flag(std::string* target, std::string name, char shorthand, std::string def,
                              std::string usage) {
    Flag f = make_flag(std::move(name), shorthand, FlagType::string, std::move(usage), def);
    f.target = target;
    *target = std::move(def);
    flags_.push_back(std::move(f));
}

void Command::add_bool_flag(bool* target, std::string name, char shorthand, bool def, std::string usage) {
    Flag f = make_flag(std::move(name), shorthand, FlagType::boolean, std::move(usage), def ? "true" : "false");
    f.target = target;
    *target = def;
    flags_.push_back(std::move(f));
}

void Command::add_uint16_flag(std::uint16_t* target, std::string name, char shorthand, std::uint16_t def,
                              std::string usage) {
    Flag f = make_flag(std::move(name), shorthand, FlagType::uint16, std::move(usage), std::to_string(def));
    f.target = target;
    *target = def;
    flags_.push_back(std::move(f));
}

std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::vector<const Flag*> Command::declared_flags() const { return detail::pointers(flags_, {}); }

std::vector<Flag> Command::added_flags(bool* help, bool* version) const {
    const auto taken_name = [&](const std::string& n) {
        for (const Flag& f : flags_) {
            if (f.name == n) return true;
        }
        return false;
    };
    const auto taken_letter = [&](char c) {
        for (const Flag& f : flags_) {
            if (f.shorthand == c) return true;
        }
        return false;
    };
    std::vector<Flag> out;
    if (!taken_name("help")) out.push_back(detail::help_flag(help, name(), !taken_letter('h')));
    if (!this->version.empty() && !taken_name("version")) {
        Flag f = make_flag("version", taken_letter('v') ? '\0' : 'v', FlagType::boolean,
                           "version for " + name(), "false");
        f.target = version;
        out.push_back(std::move(f));
    }
    return out;
}

std::string Command::use_line() const {
    // Every command has at least the help flag, so "[flags]" always shows.
    if (use.find("[flags]") != std::string::npos) return use;
    return use + " [flags]";
}

std::string Command::usage_text() const {
    bool help = false;
    bool version_flag = false;
    const std::vector<Flag> added = added_flags(&help, &version_flag);
    detail::UsageView view;
    view.path = name();
    view.use_line = use_line();
    view.example = example;
    view.local_flags = detail::pointers(flags_, added);
    return detail::render_usage(view);
}

std::string Command::help_text() const {
    const std::string usage = usage_text();
    const std::string desc = detail::trim_right(short_desc);
    return desc.empty() ? usage : desc + "\n\n" + usage;
}

std::optional<std::string> Command::execute(const std::vector<std::string>& args, std::ostream& out,
                                            std::ostream& err) {
    help_ = false;
    version_ = false;
    const std::vector<Flag> added = added_flags(&help_, &version_);
    const std::vector<const Flag*> flags = detail::pointers(flags_, added);

    // The completion commands exist only when named as the first positional
    // argument, so a command line of the program itself never meets them.
    if (const auto first = detail::first_positional(flags, args)) {
        const std::string& word = args[*first];
        std::vector<std::string> rest = args;
        rest.erase(rest.begin() + static_cast<long>(*first));
        if (word == "__complete" || word == "__completeNoDesc") {
            detail::run_initializers();
            answer_completion(std::move(rest), word == "__complete", out, err);
            return std::nullopt;
        }
        if (word == "completion") return run_completion_command(std::move(rest), out, err);
    }

    const detail::ParseResult parsed = detail::parse_flags(flags, args, true);
    if (parsed.error) {
        err << "Error: " << *parsed.error << "\n" << usage_text() << "\n";
        return parsed.error;
    }
    if (help_) {
        out << help_text();
        return std::nullopt;
    }
    if (!version.empty() && version_) {
        out << name() << " version " << version << "\n";
        return std::nullopt;
    }
    if (!run) {
        out << help_text();
        return std::nullopt;
    }
    detail::run_initializers();
    run(*this, parsed.args);
    return std::nullopt;
}

}  // namespace cli
