#pragma once
// Packet ciphers: the table of the ciphers this client implements, and the
// per-direction cipher objects that the packet reader and writer drive. All
// of them work in place on the packet buffer and keep their OpenSSL contexts
// (with the key schedule) for the life of one set of keys.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ssh/wire.hpp"

namespace ssh {

struct CipherSpec {
    std::string_view name;
    std::size_t key_len;
    std::size_t iv_len;
    std::size_t block_size;
    std::size_t tag_len;  // AEAD only; 0 otherwise
    bool aead;            // authenticates itself: no MAC is negotiated or used
};

// nullptr for a name this client does not implement. "none" is listed: it
// is what both directions use before the first NEWKEYS.
const CipherSpec* find_cipher(std::string_view name);

// A cipher used together with a separate MAC (AES-CTR). "none" has no object.
class StreamCipher {
public:
    virtual ~StreamCipher() = default;
    // Encrypts or decrypts in place, continuing the key stream where the
    // previous call stopped (the stream runs across packets).
    virtual bool apply(std::span<std::uint8_t> data) = 0;
};

// A cipher that authenticates the packet itself and decides how the length
// field travels. `packet` is always the 4-byte length followed by the rest
// of the packet (padding length, payload, padding); the tag follows it.
class AeadCipher {
public:
    virtual ~AeadCipher() = default;
    // Encrypts the packet in place and writes the tag (tag_len bytes).
    virtual bool seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::uint8_t* tag) = 0;
    // The packet length from the first four bytes as received; those bytes
    // are left as they are because the tag covers them.
    virtual std::uint32_t packet_length(std::uint32_t seq, const std::uint8_t* first4) = 0;
    // Checks the tag and decrypts the packet after its length field in
    // place. False when the tag does not match; nothing of the packet may be
    // used then.
    virtual bool open(std::uint32_t seq, std::span<std::uint8_t> packet, const std::uint8_t* tag) = 0;
};

// Both return nullptr when the key or IV has the wrong length or OpenSSL
// refuses the setup. `encrypt` picks the direction.
std::unique_ptr<StreamCipher> make_stream_cipher(const CipherSpec& spec, ByteView key, ByteView iv,
                                                 bool encrypt);
std::unique_ptr<AeadCipher> make_aead_cipher(const CipherSpec& spec, ByteView key, ByteView iv,
                                             bool encrypt);

}  // namespace ssh
