#include "sys/arguments.hpp"

#include <windows.h>
#include <shellapi.h>

#include "sys/windows/wide.hpp"

namespace sys {

// argv is in the ANSI code page, which cannot hold every character.
void keep_arguments(int, char**) {}

std::vector<std::string> process_arguments() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> out;
    if (argv == nullptr) return out;
    for (int i = 1; i < argc; ++i) out.push_back(windows::to_utf8(argv[i]));
    LocalFree(argv);
    return out;
}

}  // namespace sys
