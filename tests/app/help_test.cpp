// Help, usage, version and error output, compared byte for byte, and when
// the initialisers and the action run.
#include <gtest/gtest.h>

#include "env/version.hpp"
#include "quoll_command.hpp"

namespace {

using app_test::QuollCommand;

// The user and key file defaults are those the QuollCommand constructor passes in. Backslashes are
// escaped twice: four in this literal are two in the output, where quoting the default has doubled
// the single one of the real path. The text ends with one line end, which the error tests count
// on.
const std::string kUsage =
    "Usage:\n"
    "  quoll [flags]\n"
    "\n"
    "Examples:\n"
    "  1: Generating a new key:\n"
    "  ssh-keygen -t ed25519 -C 'you@example.com' -f .ssh\n"
    "  2: Start the proxy server:\n"
    "  quoll -d -H <remote-host> -P <remote-port> -U <remote-user> -K $PWD/.ssh -p <local-port>\n"
    "\n"
    "\n"
    "Flags:\n"
    "  -c, --config string         configuration file (default \"config.toml\")\n"
    "  -d, --debug                 run on debug mode\n"
    "  -h, --help                  help for quoll\n"
    "      --host string           ip address for local http proxy server listen to (default \"127.0.0.1\")\n"
    "  -p, --port uint16           port for local http proxy server listen to (default 8080)\n"
    "  -H, --ssh-host string       ssh host (default \"127.0.0.1\")\n"
    "  -K, --ssh-key-file string   ssh private key file (default \"C:\\\\Users\\\\user\\\\.ssh\\\\id_ed25519\")\n"
    "  -P, --ssh-port uint16       ssh port (default 22)\n"
    "  -U, --ssh-user string       ssh user (default \"PC\\\\user\")\n"
    "  -v, --version               version for quoll\n";

// Help is the short description, an empty line and then the same text that follows an error.
const std::string kHelp = "launch a HTTP proxy server over SSH.\n\n" + kUsage;

// Help wins wherever it is asked for: after --version, in a bundle such as -vh, or behind a
// positional argument. In the last case "-x" follows "--" and so is an argument, not an unknown
// flag.
TEST(Help, WholeTextByteForByte) {
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"-h", "-d"}, {"--version", "--help"}, {"-vh"}, {"x", "-h", "--", "-x"}}) {
        SCOPED_TRACE(::testing::PrintToString(words));
        app_test::call_log().clear();
        QuollCommand q;
        const auto o = app_test::run(q, words);
        EXPECT_EQ(o.error, std::nullopt);
        EXPECT_EQ(o.out, kHelp);
        EXPECT_EQ(o.err, "");
        // Neither the initialisers nor the action run for help.
        EXPECT_TRUE(app_test::call_log().empty());
        EXPECT_EQ(q.runs, 0);
    }
    // The text functions must agree with what execute prints, here on a command that has not been
    // run.
    QuollCommand q;
    EXPECT_EQ(q.cmd.help_text(), kHelp);
    EXPECT_EQ(q.cmd.usage_text(), kUsage);
}

TEST(Help, ErrorOutputIsMessageUsageAndAnEmptyLine) {
    QuollCommand q;
    // --port is the last word, so no next word is left to be its value; the -d before it is fine.
    const auto o = app_test::run(q, {"-d", "--port"});
    EXPECT_EQ(o.error, "flag needs an argument: --port");
    EXPECT_EQ(o.err, "Error: flag needs an argument: --port\n" + kUsage + "\n");
    EXPECT_EQ(o.out, "");
}

// The cases include a bundle, -dv, and --help=false, which names the help flag without asking for
// help and so must not hide the version.
TEST(Version, PrintsOneLineAndRunsNothing) {
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"--version"}, {"-v"}, {"-dv"}, {"--help=false", "-v"}}) {
        SCOPED_TRACE(::testing::PrintToString(words));
        app_test::call_log().clear();
        QuollCommand q;
        const auto o = app_test::run(q, words);
        EXPECT_EQ(o.error, std::nullopt);
        EXPECT_EQ(o.out, "quoll version " + env::Version() + "\n");
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(app_test::call_log().empty());
    }
}

// --version=false sets the flag to its off value, so the run goes on to the action instead of
// printing the version.
TEST(Run, InitialisersRunInOrderBeforeTheAction) {
    app_test::call_log().clear();
    QuollCommand q;
    const auto o = app_test::run(q, {"-d", "--version=false", "extra"});
    EXPECT_EQ(o.error, std::nullopt);
    EXPECT_EQ(app_test::call_log(),
              (std::vector<std::string>{"first initializer", "second initializer", "action"}));
    EXPECT_EQ(q.args, std::vector<std::string>{"extra"});
    EXPECT_TRUE(q.settings.debug);
}

// Layout rules that quoll's own flags do not reach: no version text (so no
// version flag), a 'v' and an 'h' taken by other flags, zero defaults
// (shown without "(default ...)"), non-zero bool and odd string defaults,
// a description with trailing white space, and "[flags]" already in use.
TEST(Help, LayoutOfOtherDeclarations) {
    // Built from a bare cli::Command, so nothing that quoll declares gets in.
    cli::Command cmd;
    // Only the first word serves as the name, as in "help for tool", and the usage line gets no
    // second "[flags]".
    cmd.use = "tool [flags] FILE";
    cmd.short_desc = "does things.  \n\t\n";
    cmd.run = [](cli::Command&, const std::vector<std::string>&) {};
    // Three flags share this one target, so at the end it shows which declaration wrote to it
    // last.
    std::string s;
    bool b = false;
    std::uint16_t n = 0;
    cmd.add_bool_flag(&b, "verbose", 'v', true, "talk more");
    cmd.add_string_flag(&s, "zz", '\0', "", "empty default");
    // Holds a double quote, a line end and a control byte, to show that defaults are printed
    // escaped and stay on one line.
    cmd.add_string_flag(&s, "hint", 'h', "a\"b\n\x01", "odd default");
    cmd.add_uint16_flag(&n, "n", '\0', 0, "a number");
    // Declared last but listed first, because the flags are sorted by name. With no description,
    // the space that would follow it remains, so "(default" starts one place to the right of the
    // other descriptions.
    cmd.add_string_flag(&s, "a", 'a', "x", "");
    const std::string want =
        "does things.\n"
        "\n"
        "Usage:\n"
        "  tool [flags] FILE\n"
        "\n"
        "Flags:\n"
        "  -a, --a string       (default \"x\")\n"
        "      --help          help for tool\n"
        "  -h, --hint string   odd default (default \"a\\\"b\\n\\x01\")\n"
        "      --n uint16      a number\n"
        "  -v, --verbose       talk more (default true)\n"
        "      --zz string     empty default\n";
    EXPECT_EQ(cmd.help_text(), want);
    // The built-in --help still works by its long name although 'h' now belongs to --hint.
    std::ostringstream out, err;
    EXPECT_TRUE(cmd.execute({"--help"}, out, err).ok());
    EXPECT_EQ(out.str(), want);
    // Declaring a flag writes its default into the target at once.
    EXPECT_EQ(s, "x");
    EXPECT_TRUE(b);
}

}  // namespace
