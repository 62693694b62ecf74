#pragma once
// Packet MACs (RFC 4253 section 6.4, RFC 6668, and OpenSSH's
// encrypt-then-MAC variants): the table of names and one keyed HMAC per
// direction. The tag covers the 32-bit sequence number followed by the
// packet: in clear for the classic MACs, as length plus ciphertext for etm.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ssh/cipher_impl.hpp"
#include "ssh/wire.hpp"

namespace ssh {

struct MacSpec {
    std::string_view name;
    std::size_t key_len;
    std::size_t tag_len;  // bytes sent; hmac-sha1-96 truncates
    bool etm;             // encrypt-then-MAC: length in clear, MAC over the ciphertext
};

// nullptr for a name this client does not implement.
const MacSpec* find_mac(std::string_view name);

class Mac {
public:
    // nullptr when the key has the wrong length or OpenSSL refuses it.
    static std::unique_ptr<Mac> create(const MacSpec& spec, ByteView key);

    const MacSpec& spec() const { return spec_; }
    // Writes spec().tag_len bytes at out.
    bool compute(std::uint32_t seq, ByteView data, std::uint8_t* out);
    // Constant-time comparison with the received tag.
    bool verify(std::uint32_t seq, ByteView data, const std::uint8_t* tag);

private:
    Mac(const MacSpec& spec, detail::MacCtxPtr ctx) : spec_(spec), ctx_(std::move(ctx)) {}

    const MacSpec& spec_;
    detail::MacCtxPtr ctx_;
};

}  // namespace ssh
