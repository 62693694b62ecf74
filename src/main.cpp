#include "app/command.hpp"
#include "sys/arguments.hpp"

#ifdef QUOLL_COVERAGE
#include <csignal>

extern "C" int __llvm_profile_write_file(void);

namespace {

// Tests end quoll by a signal, whose default action would lose the counts
// of the coverage build: write them, then let the signal do what it does.
void write_coverage_then_default(int sig) {
    __llvm_profile_write_file();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

// A fatal error leaves by _Exit, which skips the exit hook that writes the
// counts; the coverage build links every call of it here (--wrap=_Exit).
extern "C" [[noreturn]] void __real__Exit(int status);
extern "C" [[noreturn]] void __wrap__Exit(int status) {
    __llvm_profile_write_file();
    __real__Exit(status);
}
#endif

int main(int argc, char** argv) {
#ifdef QUOLL_COVERAGE
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, write_coverage_then_default);
#endif
    sys::keep_arguments(argc, argv);
    app::Execute();
}
