// Command-line syntax: how words become flag values and positional
// arguments, and the exact message of every kind of bad word.
#include <gtest/gtest.h>

#include "cli/flags.hpp"
#include "quoll_command.hpp"
#include "text/quote.hpp"

namespace {

using app_test::QuollCommand;
using Args = std::vector<std::string>;

// The flag values after a parse, compared as a whole so that a word that
// also changed some other flag shows up.
struct Values {
    // These repeat the defaults of the flags, so an empty Values{} means that the parse changed
    // nothing. Change them together with the declared defaults.
    std::string config = "config.toml";
    bool debug = false;
    std::string host = "127.0.0.1";
    std::uint16_t port = 8080;
    std::string ssh_host = "127.0.0.1";
    std::uint16_t ssh_port = 22;
    Args args;

    // Compares each member, so one added later takes part without a change here.
    bool operator==(const Values&) const = default;
};

// gtest finds this by its name and the type of v and calls it when a comparison fails; without it
// the message would show Values as raw bytes.
void PrintTo(const Values& v, std::ostream* os) {
    *os << "config=" << v.config << " debug=" << v.debug << " host=" << v.host << " port=" << v.port
        << " ssh_host=" << v.ssh_host << " ssh_port=" << v.ssh_port << " args=[";
    // Each argument stands in quotes, so that an empty one can be seen.
    for (const auto& a : v.args) *os << '"' << a << "\" ";
    *os << "]";
}

// Starts from the defaults and applies change, so a case names only what its words should alter:
// setting v.port = 3 expects port 3 and all else untouched.
Values with(std::function<void(Values&)> change) {
    Values v;
    change(v);
    return v;
}

struct SyntaxCase {
    Args words;
    Values want;
};

// In a bundle each letter is a flag until one takes a value, which gets the rest of the word: in
// -dp9090, d is set and p gets "9090", and one '=' before the value is dropped. If nothing is
// left, the next word is the value, as in -dp 9090. "0x16" is 1*16+6 = 22 and "0o17" is 1*8+7 =
// 15. Only the first "--" ends the flags; a later one is an argument.
TEST(Syntax, WordsBecomeFlagValuesAndArguments) {
    const std::vector<SyntaxCase> cases = {
        {{}, {}},
        {{"--config", "a.toml"}, with([](Values& v) { v.config = "a.toml"; })},
        {{"--config=a.toml"}, with([](Values& v) { v.config = "a.toml"; })},
        {{"--config=a=b"}, with([](Values& v) { v.config = "a=b"; })},
        {{"--config="}, with([](Values& v) { v.config = ""; })},
        {{"-c", "a.toml"}, with([](Values& v) { v.config = "a.toml"; })},
        {{"-ca.toml"}, with([](Values& v) { v.config = "a.toml"; })},
        {{"-c=a.toml"}, with([](Values& v) { v.config = "a.toml"; })},
        // A value is taken from the next word even when it looks like a flag.
        {{"--host", "-x"}, with([](Values& v) { v.host = "-x"; })},
        {{"-c", "--debug"}, with([](Values& v) { v.config = "--debug"; })},
        // A bool flag takes no separate value: "false" is an argument.
        {{"--debug", "false"}, with([](Values& v) { v.debug = true, v.args = {"false"}; })},
        {{"--debug=false"}, {}},
        {{"-d"}, with([](Values& v) { v.debug = true; })},
        {{"-d=false"}, {}},
        {{"-d", "--debug=0"}, {}},
        {{"-dp", "9090"}, with([](Values& v) { v.debug = true, v.port = 9090; })},
        {{"-dp9090"}, with([](Values& v) { v.debug = true, v.port = 9090; })},
        {{"-dp=9090"}, with([](Values& v) { v.debug = true, v.port = 9090; })},
        {{"-P", "0x16", "-p", "0o17"}, with([](Values& v) { v.ssh_port = 22, v.port = 15; })},
        {{"--port", "1", "--port", "2", "-p", "3"}, with([](Values& v) { v.port = 3; })},
        {{"a", "--port", "1", "b", "-d", "c"},
         with([](Values& v) { v.port = 1, v.debug = true, v.args = {"a", "b", "c"}; })},
        {{"--", "--debug", "-x", "--"}, with([](Values& v) { v.args = {"--debug", "-x", "--"}; })},
        {{"-d", "--", "-p"}, with([](Values& v) { v.debug = true, v.args = {"-p"}; })},
        {{"-", ""}, with([](Values& v) { v.args = {"-", ""}; })},
        // Command names in any place are plain arguments of the root command.
        {{"help"}, with([](Values& v) { v.args = {"help"}; })},
        {{"x", "completion", "bash"}, with([](Values& v) { v.args = {"x", "completion", "bash"}; })},
        {{"--", "completion", "bash"}, with([](Values& v) { v.args = {"completion", "bash"}; })},
        {{"-p", "80", "x", "__complete"}, with([](Values& v) { v.port = 80, v.args = {"x", "__complete"}; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        // A new command for each case, so no value carries over from the one before.
        QuollCommand q;
        const auto o = app_test::run(q, c.words);
        // Ends the whole test at the first parse that fails, with the error output in the message,
        // since the values would say nothing then.
        ASSERT_EQ(o.error, std::nullopt) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(q.runs, 1);
        const app::Settings& s = q.settings;
        // Filled by position, so the order must match the members of Values. host and ssh_host
        // have the same type, and swapping them would compile.
        const Values got{s.config, s.debug, s.host, s.port, s.ssh_host, s.ssh_port, q.args};
        EXPECT_EQ(got, c.want);
    }
}

// The table also fixes finer points. "-d=" has nothing after the '=', so '=' is read as one more
// letter, while "--port=" passes an empty value on to the number reader. Letters are read byte by
// byte: of C3 A9 only C3 is reported, as U+00C3, whose own UTF-8 form is C3 83. The name in the
// message is the long one with its shorthand, whichever was typed.
TEST(Syntax, BadWordsGiveExactMessagesAndStopTheParse) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--nope"}, "unknown flag: --nope"},
        {{"--nope=1"}, "unknown flag: --nope"},
        {{"--Debug"}, "unknown flag: --Debug"},
        {{"-x"}, "unknown shorthand flag: 'x' in -x"},
        {{"-dx"}, "unknown shorthand flag: 'x' in -dx"},
        {{"-d="}, "unknown shorthand flag: '=' in -d="},
        {{"-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
        {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
        // A byte is shown as the code point of its value, as Go's %q does.
        {{"-\xC3\xA9"}, "unknown shorthand flag: '\xC3\x83' in -\xC3\xA9"},
        {{"-\x85"}, "unknown shorthand flag: '\\u0085' in -\x85"},
        {{"--port"}, "flag needs an argument: --port"},
        {{"-d", "--config"}, "flag needs an argument: --config"},
        {{"-p"}, "flag needs an argument: 'p' in -p"},
        {{"-dp"}, "flag needs an argument: 'p' in -dp"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"---"}, "bad flag syntax: ---"},
        {{"-p", "65536"},
         "invalid argument \"65536\" for \"-p, --port\" flag: parsing \"65536\": value out of range"},
        {{"--ssh-port=x"},
         "invalid argument \"x\" for \"-P, --ssh-port\" flag: parsing \"x\": invalid syntax"},
        {{"--port="}, "invalid argument \"\" for \"-p, --port\" flag: parsing \"\": invalid syntax"},
        {{"-p", "\t\"1\""},
         "invalid argument \"\\t\\\"1\\\"\" for \"-p, --port\" flag: parsing \"\\t\\\"1\\\"\": invalid syntax"},
        {{"--debug=maybe"},
         "invalid argument \"maybe\" for \"-d, --debug\" flag: parsing \"maybe\": invalid syntax"},
        {{"-d=yes"}, "invalid argument \"yes\" for \"-d, --debug\" flag: parsing \"yes\": invalid syntax"},
        // The first bad word wins; help asked for later does not matter.
        {{"a", "--nope", "-x", "--help"}, "unknown flag: --nope"},
        {{"-x", "--nope"}, "unknown shorthand flag: 'x' in -x"},
    };
    for (const auto& [words, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        app_test::call_log().clear();
        QuollCommand q;
        const auto o = app_test::run(q, words);
        EXPECT_EQ(o.error, message);
        // usage_text ends with a line end of its own, so the last one here makes an empty line.
        EXPECT_EQ(o.err, "Error: " + message + "\n" + q.cmd.usage_text() + "\n");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(q.runs, 0);
        // A bad word must stop the run before the initialisers, not just before the action.
        EXPECT_TRUE(app_test::call_log().empty());
    }
}

// A flag without a shorthand is named by its long form alone.
TEST(Syntax, InvalidValueOfFlagWithoutShorthand) {
    // quoll's own uint16 flags both have a shorthand, so this message needs a command of its own.
    cli::Command cmd;
    cmd.use = "tool";
    cmd.run = [](cli::Command&, const std::vector<std::string>&) {};
    std::uint16_t size = 0;
    cmd.add_uint16_flag(&size, "size", '\0', 0, "size");
    std::ostringstream out, err;
    // 0x1_0000 is 65536, one more than fits. The underscore is allowed, so the complaint is about
    // the range and not the syntax.
    const sys::Status status = cmd.execute({"--size", "0x1_0000"}, out, err);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "invalid argument \"0x1_0000\" for \"--size\" flag: parsing \"0x1_0000\": value out of range");
}

// A reader's result: the expected value, or with none expected the error.
template <class T>
void expect_read(const sys::Result<T>& read, const std::optional<T>& value, const std::string& error) {
    // A failed ASSERT returns from this helper only, so the caller's loop goes on to its next
    // text. The check on ok() comes before value() or error() is read, so a wrong outcome is
    // reported and not followed up.
    if (value) {
        ASSERT_TRUE(read.ok()) << read.error().message();
        EXPECT_EQ(read.value(), *value);
    } else {
        ASSERT_FALSE(read.ok()) << read.value();
        EXPECT_EQ(read.error().message(), error);
    }
}

// A leading 0 alone means octal, so "017" is 15 and "08080" fails at its 8. An underscore may
// stand between digits or right after a prefix, as in "0x_1F", but not first, last or doubled.
// Where a text is wrong in two ways, what is met first decides: "99999x" has passed 65535 before
// the x is reached, so it is out of range.
TEST(Uint16, BasesUnderscoresAndRange) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> value;  // none: an error
        // Left empty for texts that give a value, where expect_read does not look at the error.
        const char* reason_end = "";
    };
    const char* syntax = ": invalid syntax";
    const char* range = ": value out of range";
    const std::vector<Case> cases = {
        {"0", 0},           {"8080", 8080},      {"65535", 65535},   {"00", 0},
        {"0x1F90", 8080},   {"0X1f90", 8080},    {"0xffff", 65535},  {"0o17", 15},
        {"0O17", 15},       {"017", 15},         {"0b101", 5},       {"0B1", 1},
        {"1_000", 1000},    {"0x_1F", 31},       {"0_7", 7},         {"0b1_0", 2},
        {"65536", {}, range},   {"0x10000", {}, range}, {"99999x", {}, range},
        {"70000_", {}, range},  {"08080", {}, syntax},  {"09", {}, syntax},
        {"0b2", {}, syntax},    {"0x", {}, syntax},     {"0b", {}, syntax},
        {"0xg", {}, syntax},    {"_8", {}, syntax},     {"8_", {}, syntax},
        {"8__0", {}, syntax},   {"0x__1", {}, syntax},  {"", {}, syntax},
        {"+1", {}, syntax},     {"-1", {}, syntax},     {" 1", {}, syntax},
        {"1.0", {}, syntax},    {"١", {}, syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Built with quote, as the message shows the text escaped; an empty text gives parsing "":
        // invalid syntax.
        const std::string error = "parsing " + text::quote(c.text) + c.reason_end;
        // Calls the reader itself, so the "invalid argument ... flag:" part that a command puts in
        // front is absent.
        expect_read(cli::detail::read_uint16(c.text), c.value, error);
    }
}

// Words count only in small letters, in capitals or with a first capital, so "tRUE" fails. Spaces
// are not trimmed, and numbers other than 0 and 1 are refused.
TEST(Bool, AcceptedWords) {
    struct Case {
        std::vector<const char*> words;
        std::optional<bool> value;  // none: an error
    };
    const Case cases[] = {
        {{"1", "t", "T", "TRUE", "true", "True"}, true},
        {{"0", "f", "F", "FALSE", "false", "False"}, false},
        {{"", "tRUE", "yes", "2", " true", "on"}, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const char* word : c.words) {
            SCOPED_TRACE(word);
            const std::string error = "parsing " + text::quote(word) + ": invalid syntax";
            expect_read(cli::detail::read_bool(word), c.value, error);
        }
    }
}

}  // namespace
