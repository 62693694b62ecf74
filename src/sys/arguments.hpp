#pragma once
// The words the program was started with, as UTF-8.
#include <string>
#include <vector>

namespace sys {

// main hands its argv over before anything else runs. Windows ignores it and
// reads the wide command line instead, so arguments outside the ANSI code
// page arrive intact.
void keep_arguments(int argc, char** argv);

// The process's arguments, without the program path.
std::vector<std::string> process_arguments();

}  // namespace sys
