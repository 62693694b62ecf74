/*
 * Reads a file through stdio in 16 KiB pieces, closing it on every return path.
 */
#include "sys/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sys {

Result<std::string> read_file(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    // errno is read right after the failing call, before another can change it.
    if (!f) return Error("open " + path + ": " + std::strerror(errno));
    std::string text;
    char buf[16 * 1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    // fread returns 0 at the end of the file and on failure alike; only ferror tells them apart.
    if (std::ferror(f.get())) return Error("read " + path + ": " + std::strerror(errno));
    return text;
}

}  // namespace sys
