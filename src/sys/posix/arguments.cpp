/*
 * Stores the arguments in a function-local static, which stays empty until keep_arguments has run.
 */
#include "sys/arguments.hpp"

namespace sys {
namespace {

std::vector<std::string>& kept() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace

// With argc 0 the range is empty rather than starting past its end.
void keep_arguments(int argc, char** argv) { kept().assign(argv + (argc > 0 ? 1 : 0), argv + argc); }

std::vector<std::string> process_arguments() { return kept(); }

}  // namespace sys
