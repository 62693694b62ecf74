/*
 * Asks Windows for the account name and the profile directory as UTF-16 and returns both as UTF-8.
 */
#include "sys/accounts.hpp"

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include "sys/windows/wide.hpp"

namespace sys {

Result<std::string> current_user_name() {
    wchar_t buf[512];
    // Counted in characters, not bytes. On success the call replaces it with the name's length,
    // without the terminating null.
    ULONG size = sizeof buf / sizeof buf[0];
    if (!GetUserNameExW(NameSamCompatible, buf, &size))
        return Error("user: unknown current user (error " + std::to_string(GetLastError()) + ")");
    return windows::to_utf8(std::wstring_view(buf, size));
}

Result<std::string> home_directory() {
    wchar_t buf[32768];  // the most an environment variable can hold
    const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, sizeof buf / sizeof buf[0]);
    // 0 means unset or empty; a result as large as the buffer or larger means the value did not
    // fit and buf is not usable.
    if (n == 0 || n >= sizeof buf / sizeof buf[0]) return Error("%userprofile% is not defined");
    return windows::to_utf8(std::wstring_view(buf, n));
}

char path_separator() { return '\\'; }

}  // namespace sys
