/*
 * Switches the standard streams to binary mode and writes to stderr through the Windows API. What
 * the handle refers to decides the path: a console gets converted text, anything else the raw
 * bytes.
 */
#include "sys/console.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "sys/windows/wide.hpp"

namespace sys {

void prepare_standard_streams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void write_stderr(std::string_view bytes) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    // A process without a console, such as a GUI one, may have no stderr handle at all.
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, which makes it the test for one.
    if (GetConsoleMode(err, &mode)) {
        const std::wstring text = windows::to_wide(bytes);
        DWORD written = 0;
        WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        // Stopping when nothing was written keeps the loop from spinning forever.
        if (!WriteFile(err, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
    }
}

}  // namespace sys
