// Shell completion: the hidden request's answers, the completion command,
// and the bash script run for real in bash against this very executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "quoll_command.hpp"

namespace {

using app_test::QuollCommand;
using Words = std::vector<std::string>;

// Started with QUOLL_CLI_TEST_PROGRAM set, this executable is not a test
// but a program named quoll built from the parser, for the shell scripts
// to call.
const bool kActsAsProgram = [] {
    // The lambda runs while this file's constants are initialised, ahead of the tests. Without the
    // variable it returns at once and the executable goes on as a normal test run.
    if (std::getenv("QUOLL_CLI_TEST_PROGRAM") == nullptr) return false;
    // No argv is at hand here, so the words come from /proc, where a NUL ends each one. The bytes
    // of "quoll", "__complete" and "" give three words; the empty one must survive, because it
    // stands for a word not yet begun.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Words args;
    std::string word;
    for (const char c : all) {
        if (c != '\0') {
            word += c;
            continue;
        }
        args.push_back(word);
        word.clear();
    }
    // The first word is the program's own name, which execute does not expect.
    if (!args.empty()) args.erase(args.begin());
    static QuollCommand q;
    // std::cout can be used this early because <iostream>, included above, has it set up before
    // the constants that follow in this file.
    const sys::Status status = q.cmd.execute(args, std::cout, std::cerr);
    std::cout.flush();
    // Leaving here keeps the test runner from starting and mixing its report into what the scripts
    // read.
    std::exit(status.ok() ? 0 : 1);
}();

// One request and its answer. out holds the candidate lines alone; the test adds the closing line
// made from directive, which also picks a name from the array in the loop.
struct RequestCase {
    Words words;
    std::string out;
    unsigned directive;
};

// The words after the request's name are a half-typed command line, and the last of them is the
// one to complete. So "completion", "" lists the shells, while "--config", "" asks for the flag's
// value and leaves it to file names.
TEST(CompletionRequest, AnswersCandidatesAndDirective) {
    const std::vector<RequestCase> cases = {
        {{"__complete", "--ss"},
         "--ssh-host\tssh host\n--ssh-key-file\tssh private key file\n--ssh-port\tssh port\n"
         "--ssh-user\tssh user\n",
         4},
        {{"__completeNoDesc", "--ss"}, "--ssh-host\n--ssh-key-file\n--ssh-port\n--ssh-user\n", 4},
        {{"__completeNoDesc", "-"},
         "--config\n-c\n--debug\n-d\n--help\n-h\n--host\n--port\n-p\n--ssh-host\n-H\n--ssh-key-file\n-K\n"
         "--ssh-port\n-P\n--ssh-user\n-U\n--version\n-v\n",
         4},
        {{"__complete", "--h"}, "--help\thelp for quoll\n--host\tip address for local http proxy server listen to\n",
         4},
        // Flags already given are not offered again.
        {{"__completeNoDesc", "-d", "--ssh-port=2", "-H", "h", "--ssh-"}, "--ssh-key-file\n--ssh-user\n", 4},
        // A flag's value, or a positional argument: file names.
        {{"__complete", "--config", ""}, "", 0},
        {{"__complete", "-dc", "x"}, "", 0},
        {{"__complete", "--config=x"}, "", 0},
        {{"__complete", ""}, "", 0},
        {{"__complete"}, "", 0},
        {{"__complete", "--", "--d"}, "", 0},
        {{"__complete", "--nope", ""}, "", 1},
        // The completion command exists for the request that names it.
        {{"__complete", "completion", ""},
         "bash\tGenerate the completion script for bash\nfish\tGenerate the completion script for fish\n"
         "powershell\tGenerate the completion script for powershell\n"
         "zsh\tGenerate the completion script for zsh\n",
         4},
        {{"__completeNoDesc", "-d", "completion", "b"}, "bash\n", 4},
        {{"__complete", "completion", "bash", ""}, "", 4},
        {{"__complete", "completion", "zsh", "--n"}, "--no-descriptions\tdisable completion descriptions\n", 4},
        // Inherited flags come before the command's own.
        {{"__completeNoDesc", "completion", "fish", "--h"}, "--host\n--help\n", 4},
        {{"__complete", "x", "completion", ""}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        // The log is shared by the whole process, so names left by an earlier case would break the
        // comparison below.
        app_test::call_log().clear();
        QuollCommand q;
        const auto o = app_test::run(q, c.words);
        EXPECT_EQ(o.error, std::nullopt);
        // For "-d", "completion", "b" the whole output is "bash", a line end, then ":4" and a line
        // end.
        EXPECT_EQ(o.out, c.out + ":" + std::to_string(c.directive) + "\n");
        // Indexed by the directive's number. The empty entries for 2 and 3 only put the last name
        // at index 4; a case with a higher number needs a longer array.
        const std::string names[] = {"ShellCompDirectiveDefault", "ShellCompDirectiveError", "",
                                     "",
                                     "ShellCompDirectiveNoFileComp"};
        EXPECT_NE(o.err.find("Completion ended with directive: " + names[c.directive] + "\n"), std::string::npos)
            << o.err;
        // Like any command with an action, the request runs the initialisers.
        EXPECT_EQ(app_test::call_log(), (Words{"first initializer", "second initializer"}));
        // The request is answered in place of the root's action, although "-d" or other root flags
        // may stand among its words.
        EXPECT_EQ(q.runs, 0);
    }
}

// Checks only the parts of each script that matter to the program: its heading and which of the
// two hidden requests it calls. The Scripts tests further down run or parse some of the scripts
// for real.
TEST(CompletionCommand, PrintsScriptsAndItsOwnHelp) {
    for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
        SCOPED_TRACE(shell);
        app_test::call_log().clear();
        QuollCommand q;
        auto o = app_test::run(q, {"-d", "completion", shell});
        EXPECT_EQ(o.error, std::nullopt);
        EXPECT_NE(o.out.find(std::string("# ") + shell + " completion for quoll\n"), std::string::npos);
        EXPECT_NE(o.out.find("__complete "), std::string::npos);
        EXPECT_TRUE(q.settings.debug);  // the root's flags are inherited
        EXPECT_EQ(app_test::call_log(), (Words{"first initializer", "second initializer"}));

        // The same q serves all three runs; run makes new streams each time, so o holds the output
        // of the latest run alone.
        o = app_test::run(q, {"completion", shell, "--no-descriptions"});
        EXPECT_NE(o.out.find("__completeNoDesc "), std::string::npos);
        // The space after the name matters: "__complete " is not found inside "__completeNoDesc ",
        // so a match would mean the script still asks for descriptions.
        EXPECT_EQ(o.out.find("__complete "), std::string::npos);

        o = app_test::run(q, {"completion", shell, "--help"});
        EXPECT_EQ(o.error, std::nullopt);
        EXPECT_NE(o.out.find(std::string("Usage:\n  quoll completion ") + shell + " [flags]\n"), std::string::npos);
        EXPECT_NE(o.out.find("\n      --no-descriptions   disable completion descriptions\n"), std::string::npos);
        EXPECT_NE(o.out.find("\nGlobal Flags:\n  -c, --config string "), std::string::npos);
    }

    // Without a known shell it shows its help and ends without error.
    for (const Words& words : {Words{"completion"}, Words{"completion", "tcsh"}, Words{"completion", "-h"}}) {
        QuollCommand q;
        const auto o = app_test::run(q, words);
        EXPECT_EQ(o.error, std::nullopt);
        EXPECT_NE(o.out.find("Usage:\n  quoll completion [command]\n"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("\n  powershell  Generate the completion script for powershell\n"), std::string::npos);
        EXPECT_EQ(q.runs, 0);
    }

    QuollCommand q;
    auto o = app_test::run(q, {"completion", "bash", "extra"});
    EXPECT_EQ(o.error, "unknown command \"extra\" for \"quoll completion bash\"");
    // rfind with position 0 can match only at the very start, so this pins how the error output
    // begins and leaves the rest of the usage text open.
    EXPECT_EQ(o.err.rfind("Error: unknown command \"extra\" for \"quoll completion bash\"\nUsage:\n", 0), 0u);
    EXPECT_EQ(o.out, "");
    o = app_test::run(q, {"completion", "bash", "--nope"});
    EXPECT_EQ(o.error, "unknown flag: --nope");
}

// Gives each test a fresh folder: bin holds a link named quoll to this executable, work holds
// three files to complete. The paths are put between single quotes in a shell command, so the
// temporary folder's path must not contain one.
class Scripts : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's in place, hence a string that can be
        // changed and is copied to dir_ only afterwards.
        std::string templ = (std::filesystem::temp_directory_path() / "quoll-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        std::filesystem::create_directory(dir_ / "bin");
        // The link is resolved first. One that pointed at /proc/self/exe would lead each process
        // that follows it to its own executable, not to this one.
        std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), dir_ / "bin" / "quoll");
        for (const char* name : {"work/file1.toml", "work/file2.toml", "work/other.txt"}) {
            std::filesystem::create_directories((dir_ / name).parent_path());
            std::ofstream(dir_ / name) << "x";
        }
    }
    // remove_all deletes the link in bin without following it, so the test executable stays.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs a script with the given shell in the work folder, where "quoll"
    // is this executable acting as the program; returns what it printed.
    std::string shell(const std::string& program, const std::string& script) {
        // The output and the script lie beside work, not in it; otherwise they would turn up among
        // the completed file names.
        const auto output = dir_ / "output";
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete on disk before the shell opens it.
        std::ofstream(dir_ / "run") << script;
        // bin comes first in PATH, so this quoll hides an installed one. The variable is set only
        // for timeout and what it starts, and a shell that hangs is stopped after 30 seconds.
        // Error output joins the normal output, so a complaint from the shell also spoils the
        // comparison.
        const std::string command = "cd '" + (dir_ / "work").string() + "' && PATH='" + (dir_ / "bin").string() +
                                    ":'\"$PATH\" QUOLL_CLI_TEST_PROGRAM=1 timeout 30 " + program + " '" +
                                    (dir_ / "run").string() + "' >'" + output.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(output);
        std::string printed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // EXPECT, not ASSERT, since ASSERT cannot be used in a function that returns a value. The
        // printed text explains the failure.
        EXPECT_EQ(status, 0) << printed;
        return printed;
    }

    // Loads the bash script into a non-interactive bash, runs its completion
    // function for the given words and returns COMPREPLY, one per line.
    std::string complete(const std::string& script_flags, const std::string& words, int cword) {
        // Plays Readline's part by setting COMP_WORDS and COMP_CWORD by hand. words starts with
        // the program's name at index 0, so "quoll --ss" is completed with cword 1. set -u makes
        // the use of an unset variable an error; status 3 means the script did not load, 4 that it
        // registered nothing for quoll. With an empty COMPREPLY printf still prints one line end.
        return shell("bash", "set -u\nsource <(quoll completion bash " + script_flags + ") || exit 3\n" +
                                 "complete -p quoll >/dev/null || exit 4\n" + "COMP_WORDS=(" + words +
                                 ")\nCOMP_CWORD=" + std::to_string(cword) + "\n__quoll_complete\n" +
                                 "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    }

    std::filesystem::path dir_;
};

// Sorts whole lines and ends each with a line end, even a last one that had none: "b\na" becomes
// "a\nb\n". A lone line end stays as it is, which the case without candidates relies on.
std::string sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The name goes into the shell command unquoted, so pass plain program names only.
bool installed(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(Scripts, BashCompletesFlagsShellsAndFiles) {
    struct Case {
        std::string words;
        int cword;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"quoll --ss", 1, "--ssh-host\n--ssh-key-file\n--ssh-port\n--ssh-user\n"},
        {"quoll -d --de", 2, "\n"},  // given already: nothing, and no file names
        {"quoll completion ''", 2, "bash\nfish\npowershell\nzsh\n"},
        {"quoll completion z", 2, "zsh\n"},
        {"quoll --config fi", 2, "file1.toml\nfile2.toml\n"},
        // Readline splits --config=fi at '='; only the part after it is replaced.
        {"quoll --config = fi", 3, "file1.toml\nfile2.toml\n"},
        {"quoll x ''", 2, "file1.toml\nfile2.toml\nother.txt\n"},
    };
    // Both kinds of script must give the same replies: descriptions may be shown to the user but
    // must not end up in the words that are inserted.
    for (const char* flags : {"", "--no-descriptions"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(flags) + " | " + c.words);
            // compgen lists files in directory order; compare them sorted.
            const std::string sorted = sorted_lines(complete(flags, c.words, c.cword));
            EXPECT_EQ(sorted, c.reply);
        }
    }
}

TEST_F(Scripts, FishCompletesFlagsAndFiles) {
    if (!installed("fish")) GTEST_SKIP() << "fish is not installed";
    // complete -C prints the candidates for a given command line, with a tab before each
    // description. For --config=fi fish wants the whole word back, so the flag's name is part of
    // the file candidates.
    const std::string printed = shell("fish", "quoll completion fish | source\n"
                                              "complete -C 'quoll --ssh-p'\n"
                                              "complete -C 'quoll completion p'\n"
                                              "complete -C 'quoll --config=fi'\n");
    EXPECT_EQ(printed,
              "--ssh-port\tssh port\n"
              "powershell\tGenerate the completion script for powershell\n"
              "--config=file1.toml\n--config=file2.toml\n");
}

TEST_F(Scripts, ZshScriptParses) {
    if (!installed("zsh")) GTEST_SKIP() << "zsh is not installed";
    // zsh -n reads the script without running it. The check is the exit status, tested inside
    // shell, so the returned text is not needed; the rm keeps the work folder as it was.
    shell("zsh", "quoll completion zsh > script.zsh && zsh -n script.zsh && rm script.zsh\n");
}

}  // namespace
