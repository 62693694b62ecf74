// system_message.exe CODE: what the system itself says for a Windows error
// code (FormatMessageW, the user's language), as UTF-8 on standard output,
// exactly as FormatMessageW gave it. Tests compare quoll's error texts with it,
// since Wine words many codes its own way.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const DWORD code = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0) return 1;
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    char* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out, size, nullptr, nullptr);
    std::fwrite(out, 1, static_cast<std::size_t>(size), stdout);
    std::free(out);
    LocalFree(text);
    return 0;
}
