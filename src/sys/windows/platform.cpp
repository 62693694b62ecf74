#include "sys/platform.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <string>

#include "sys/console.hpp"

namespace sys {
namespace {

// The executable name of the process that started this one, empty when it
// cannot be found (it may have exited already).
std::wstring parent_name() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return {};
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry))
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    std::wstring name;
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok && parent != 0; ok = Process32NextW(snap, &entry))
        if (entry.th32ProcessID == parent) name = entry.szExeFile;
    CloseHandle(snap);
    return name;
}

}  // namespace

void exit_if_started_from_explorer() {
    if (parent_name() != L"explorer.exe") return;
    write_stderr("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
    Sleep(5000);
    std::exit(1);
}

void raise_open_file_limit() {}

}  // namespace sys
