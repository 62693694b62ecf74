/*
 * Frames a piece of body data for chunked transfer coding without copying it, as three buffers to
 * be written in order.
 */
#include "http/chunked.hpp"

#include <charconv>

namespace http {

namespace asio = boost::asio;

// Data of 26 bytes gets the size line "1a\r\n", length 4. Empty data would produce the same bytes
// as last_chunk and end the body early.
Chunk::Chunk(asio::const_buffer data) : data_(data) {
    char* const end = size_line_.data() + size_line_.size();
    // to_chars writes lower-case hex digits; the room holds every size_t.
    char* at = std::to_chars(size_line_.data(), end - 2, data.size(), 16).ptr;
    *at++ = '\r';
    *at++ = '\n';
    size_line_length_ = static_cast<std::size_t>(at - size_line_.data());
}

std::array<asio::const_buffer, 3> Chunk::buffers() const {
    return {asio::buffer(size_line_.data(), size_line_length_), data_, asio::buffer("\r\n", 2)};
}

asio::const_buffer last_chunk() { return asio::buffer("0\r\n\r\n", 5); }

}  // namespace http
