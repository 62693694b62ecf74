#pragma once
// Reading the server's identification line (RFC 4253 section 4.2): lines
// before it that do not start with "SSH-" are dropped, at most 255 bytes
// in all; a line ends in LF or CR LF.
#include <string>

#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

class VersionReader {
public:
    // Consumes bytes up to and including the identification line's end and
    // returns how many were consumed; the rest belong to the packet stream.
    std::size_t feed(ByteView data);

    bool done() const { return done_; }
    // ok() until the line is found to be too long.
    const sys::Status& status() const { return status_; }
    // The identification without its line end.
    const std::string& identification() const { return line_; }

private:
    std::string line_;
    std::size_t total_ = 0;
    bool done_ = false;
    sys::Status status_;
};

}  // namespace ssh
