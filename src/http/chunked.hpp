#pragma once
// The chunked transfer coding of a body that goes out piece by piece: the
// client's request bodies and the server's response bodies alike.
#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>

namespace http {

// One chunk of body data: its size line (hex), the data, the line end after
// it. The size line lives in the chunk, so the chunk has to outlive the
// write of its buffers; the data is not copied.
class Chunk {
public:
    explicit Chunk(boost::asio::const_buffer data);
    std::array<boost::asio::const_buffer, 3> buffers() const;

private:
    std::array<char, 2 * sizeof(std::size_t) + 2> size_line_;
    std::size_t size_line_length_;
    boost::asio::const_buffer data_;
};

// The zero-length chunk with no trailer that ends a chunked body.
boost::asio::const_buffer last_chunk();

}  // namespace http
