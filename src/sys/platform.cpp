/*
 * Process-level adjustments for each platform. The Windows half looks up the parent process and
 * ends the program if that is Explorer; the other half ignores SIGPIPE and raises the descriptor
 * limit. Functions with no work on a platform are empty there, so callers need no conditionals.
 */
#include "sys/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#else
#include <sys/resource.h>

#include <csignal>
#endif

namespace sys {

#ifdef _WIN32

namespace {

// Walks one snapshot twice: first for this process's entry, which holds the parent's id, then for
// the parent's name. A failed snapshot or an id of 0 counts as not Explorer.
bool parent_is_explorer() {
    const DWORD self = GetCurrentProcessId();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry))
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    bool explorer = false;
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok && parent != 0; ok = Process32NextW(snap, &entry))
        if (entry.th32ProcessID == parent) explorer = std::wcscmp(entry.szExeFile, L"explorer.exe") == 0;
    CloseHandle(snap);
    return explorer;
}

}  // namespace

void exit_if_started_from_explorer() {
    if (!parent_is_explorer()) return;
    std::fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n", stderr);
    // Leaves time to read the message before a console window opened for this process closes.
    Sleep(5000);
    std::exit(1);
}

void ignore_broken_pipe() {}

void raise_open_file_limit() {}

#else

void exit_if_started_from_explorer() {}

// With the signal ignored, writing to a closed pipe returns EPIPE instead of killing the process.
void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

#endif

}  // namespace sys
