// The command-line parser on arbitrary arguments: the input split at NUL
// bytes is the argument list, run against the program's own flag set (help,
// version, completion commands and completion requests included). What it
// prints goes to string streams, so no help text reaches the terminal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quoll_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            args.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }

    app_test::QuollCommand q;
    const app_test::Outcome o = app_test::run(q, args);
    app_test::call_log().clear();

    // A command-line error is printed, with the usage, before it is returned;
    // the action never runs after one, and at most once otherwise.
    if (o.error && o.err.rfind("Error: " + *o.error + "\n", 0) != 0) __builtin_trap();
    if (o.error && q.runs != 0) __builtin_trap();
    if (q.runs > 1) __builtin_trap();
    // Every text is a fixed one or quotes a word: it cannot grow faster
    // than the arguments do.
    if (o.out.size() + o.err.size() > 64 * 1024 + 8 * size) __builtin_trap();
    return 0;
}
