/*
 * Ignores SIGPIPE and writes to the stderr descriptor directly, without stdio buffering.
 */
#include "sys/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace sys {

void prepare_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

void write_stderr(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            // A signal arrived before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return;
        }
        // write may take only part of the bytes; the loop sends the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace sys
