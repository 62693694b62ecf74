#include "sys/error.hpp"

#include <windows.h>

#include "sys/windows/wide.hpp"

namespace sys {

std::string error_text(const boost::system::error_code& ec) {
    // Asio reports Windows' own codes (WSA... and ERROR_...) in the system
    // category; its own conditions (end of stream, ...) have their own words.
    if (ec.category() != boost::system::system_category()) return ec.message();
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&text), 0,
                                   nullptr);
    if (n == 0) return ec.message();
    std::wstring_view message(text, n);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.remove_suffix(1);
    std::string out = windows::to_utf8(message);
    LocalFree(text);
    return out;
}

std::string reason_text(const boost::system::error_code& ec) { return error_text(ec); }

}  // namespace sys
