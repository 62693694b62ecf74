#pragma once
// The binary packet protocol (RFC 4253 section 6) for one connection, one
// object per direction, without I/O. The writer appends finished packets to
// an output buffer; the reader owns the input buffer that the socket is read
// into and hands out payloads that point into it. Encryption, decryption
// and MACs all happen in place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ssh/cipher.hpp"
#include "ssh/mac.hpp"
#include "ssh/secret.hpp"
#include "ssh/wire.hpp"
#include "sys/error.hpp"

namespace ssh {

// The keys of one direction, as the key derivation produces them.
struct DirectionKeys {
    std::string cipher;
    std::string mac;  // empty for AEAD ciphers
    SecretBytes iv;
    SecretBytes key;
    SecretBytes mac_key;
};

// The largest packet_length accepted from the peer.
inline constexpr std::uint32_t kMaxPacketLength = 256 * 1024;

// The algorithms of one direction with their keyed state. The default is
// what applies before the first NEWKEYS: cipher "none", no MAC.
struct PacketKeys {
    PacketKeys();
    static sys::Result<PacketKeys> create(const DirectionKeys& keys, bool encrypt);

    std::size_t tag_len() const;
    // Alignment unit of the padded packet.
    std::size_t align() const { return cipher->block_size < 8 ? 8 : cipher->block_size; }
    // The length field stays out of the encryption and the alignment (AEAD
    // and etm).
    bool length_apart() const { return aead || (mac && mac->spec().etm); }

    const CipherSpec* cipher;
    std::unique_ptr<StreamCipher> stream;  // null for "none" and AEAD
    std::unique_ptr<AeadCipher> aead;
    std::unique_ptr<Mac> mac;
};

// What the writer and the reader each keep of their direction: the keyed
// algorithms, the sequence number, and the counts since the last keys.
class PacketDirection {
public:
    // Takes effect from the next packet; resets the byte and packet counts.
    sys::Status set_keys(const DirectionKeys& keys);
    // Strict key exchange: the sequence number starts again at 0 after NEWKEYS.
    void reset_sequence() { seq_ = 0; }

    std::uint32_t sequence() const { return seq_; }
    // Bytes on the wire and packets since the last set_keys.
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t packets() const { return packets_; }

protected:
    explicit PacketDirection(bool encrypt) : encrypt_(encrypt) {}
    ~PacketDirection() = default;
    PacketDirection(PacketDirection&&) noexcept = default;
    PacketDirection& operator=(PacketDirection&&) noexcept = default;

    // One packet of `wire_bytes` (tag included) went through.
    void count(std::size_t wire_bytes) {
        ++seq_;
        ++packets_;
        bytes_ += wire_bytes;
    }

    PacketKeys keys_;
    std::uint32_t seq_ = 0;

private:
    bool encrypt_;
    std::uint64_t bytes_ = 0;
    std::uint64_t packets_ = 0;
};

class PacketWriter : public PacketDirection {
public:
    PacketWriter() : PacketDirection(true) {}

    // Appends one complete, encrypted packet carrying payload to out.
    // payload must not point into out.
    void seal(ByteView payload, Bytes& out);

    // The same in two steps, so a payload can be built in its final place:
    // begin_packet appends room for the packet to out and returns the
    // payload's bytes within it, to be filled before end_packet(out)
    // finishes the packet. Nothing else may change out in between.
    std::span<std::uint8_t> begin_packet(Bytes& out, std::size_t payload_size);
    void end_packet(Bytes& out);

private:
    struct Layout {
        std::size_t length;  // packet_length
        std::size_t padding;
        // packet_length and padding_length, the five bytes ahead of the payload.
        void put_head(std::uint8_t* p) const;
    };
    // Lays out a packet for payload_size bytes at offset `at` of the output,
    // for end_packet to finish.
    Layout open_packet(std::size_t at, std::size_t payload_size);
    void fill_random(std::uint8_t* p, std::size_t n);

    std::size_t open_at_ = 0;  // offset in out of the packet begin_packet made
    std::size_t open_len_ = 0;  // its packet_length
    bool open_ = false;
    // Padding needs no secrecy, only variety: RAND_bytes in batches (wiped
    // all the same, as every output of the generator here).
    Secret<std::array<std::uint8_t, 1024>> random_;
    std::size_t random_used_ = random_.size();
};

class PacketReader : public PacketDirection {
public:
    PacketReader() : PacketDirection(false) {}

    // Space for at least min_size more bytes (often more, always enough for
    // the rest of a packet whose length is known); read into it, then
    // commit the count actually read.
    std::span<std::uint8_t> prepare(std::size_t min_size);
    void commit(std::size_t n);

    // The payload of the next complete packet; an empty optional when more
    // bytes are needed. The view stays valid until the next call of next()
    // or prepare(). After an error the reader stays failed with it.
    sys::Result<std::optional<ByteView>> next();

    // Received bytes not yet returned as packets.
    std::size_t buffered() const { return end_ - start_; }

private:
    sys::Result<bool> read_length();
    sys::Status open_packet(std::span<std::uint8_t> packet);
    sys::Error fail(const char* message);

    // Left uninitialised: only bytes received into it are ever read, and
    // zeroing room for large reads cost more than a short connection's
    // whole handshake.
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;   // first byte of the current packet
    std::size_t end_ = 0;     // end of the bytes received
    std::size_t decrypted_ = 0;  // bytes of the current packet already decrypted
    std::uint32_t length_ = 0;   // its packet_length, once known
    std::size_t need_ = 0;       // bytes of the current packet needed in all
    bool have_length_ = false;
    sys::Status status_;  // the error the reader failed with, if it did
};

}  // namespace ssh
