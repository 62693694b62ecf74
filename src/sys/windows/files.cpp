#include "sys/files.hpp"

#include <windows.h>

#include <memory>

#include "sys/windows/wide.hpp"

namespace sys {
namespace {

Error file_error(const std::string& op, const std::string& path) {
    const boost::system::error_code ec(static_cast<int>(GetLastError()), boost::system::system_category());
    return Error(op + " " + path + ": " + error_text(ec));
}

}  // namespace

// Through the Windows API rather than the C runtime, whose errno would
// word the failure in POSIX terms.
Result<std::string> read_file(const std::string& path) {
    const HANDLE h = CreateFileW(windows::to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_error("open", path);
    std::unique_ptr<void, BOOL (*)(HANDLE)> owner(h, &CloseHandle);
    std::string text;
    char buf[16 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return file_error("read", path);
        if (n == 0) return text;
        text.append(buf, n);
    }
}

}  // namespace sys
