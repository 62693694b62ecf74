#include "ssh/packet.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "logging/logger.hpp"

namespace ssh {

namespace {

// The least the input buffer holds. The connection's driver asks for room
// for reads of its own (large) size, which sets the buffer's; this floor
// only keeps a caller that asks for a few bytes at a time from growing it
// byte by byte, without reserving the largest packet up front.
constexpr std::size_t kMinBuffer = 32 * 1024;

// padding length byte + at least one payload byte + at least 4 padding bytes
constexpr std::uint32_t kMinPacketLength = 6;

}  // namespace

PacketKeys::PacketKeys() : cipher(find_cipher("none")) {}

std::size_t PacketKeys::tag_len() const {
    if (aead) return cipher->tag_len;
    return mac ? mac->spec().tag_len : 0;
}

sys::Result<PacketKeys> PacketKeys::create(const DirectionKeys& keys, bool encrypt) {
    PacketKeys k;
    k.cipher = find_cipher(keys.cipher);
    if (!k.cipher) return sys::Error("ssh: unknown cipher " + keys.cipher);
    if (k.cipher->aead) {
        // The AEAD cipher is its own MAC; a MAC name beside it is ignored.
        k.aead = make_aead_cipher(*k.cipher, keys.key.view(), keys.iv.view(), encrypt);
        if (!k.aead) return sys::Error("ssh: cannot key cipher " + keys.cipher);
        return k;
    }
    if (k.cipher->name != "none") {
        k.stream = make_stream_cipher(*k.cipher, keys.key.view(), keys.iv.view(), encrypt);
        if (!k.stream) return sys::Error("ssh: cannot key cipher " + keys.cipher);
        if (keys.mac.empty()) return sys::Error("ssh: no MAC for cipher " + keys.cipher);
    }
    if (!keys.mac.empty()) {
        const MacSpec* spec = find_mac(keys.mac);
        if (!spec) return sys::Error("ssh: unknown MAC " + keys.mac);
        k.mac = Mac::create(*spec, keys.mac_key.view());
        if (!k.mac) return sys::Error("ssh: cannot key MAC " + keys.mac);
    }
    return k;
}

sys::Status PacketDirection::set_keys(const DirectionKeys& keys) {
    auto k = PacketKeys::create(keys, encrypt_);
    if (!k) return k.error();
    keys_ = std::move(k.value());
    bytes_ = 0;
    packets_ = 0;
    return {};
}

// ---------------------------------------------------------------- writer

PacketWriter::Layout PacketWriter::open_packet(std::size_t at, std::size_t payload_size) {
    const std::size_t align = keys_.align();
    // Aligned: padding length byte, payload and padding, plus the length
    // field unless it travels apart.
    const std::size_t covered = (keys_.length_apart() ? 0 : 4) + 1 + payload_size;
    std::size_t padding = align - covered % align;
    if (padding < 4) padding += align;
    open_at_ = at;
    open_len_ = 1 + payload_size + padding;
    open_ = true;
    return {open_len_, padding};
}

void PacketWriter::Layout::put_head(std::uint8_t* p) const {
    put_u32(p, static_cast<std::uint32_t>(length));
    p[4] = static_cast<std::uint8_t>(padding);
}

void PacketWriter::seal(ByteView payload, Bytes& out) {
    // Appended piece by piece: the payload is copied once, and only the
    // padding and tag room is zero-filled before being written.
    const Layout l = open_packet(out.size(), payload.size());
    std::uint8_t head[5];
    l.put_head(head);
    out.insert(out.end(), head, head + 5);
    out.insert(out.end(), payload.begin(), payload.end());
    const std::size_t padding_at = out.size();
    out.resize(padding_at + l.padding + keys_.tag_len());
    fill_random(out.data() + padding_at, l.padding);
    end_packet(out);
}

std::span<std::uint8_t> PacketWriter::begin_packet(Bytes& out, std::size_t payload_size) {
    const Layout l = open_packet(out.size(), payload_size);
    out.resize(open_at_ + 4 + l.length + keys_.tag_len());
    std::uint8_t* p = out.data() + open_at_;
    l.put_head(p);
    fill_random(p + 5 + payload_size, l.padding);
    return {p + 5, payload_size};
}

void PacketWriter::end_packet(Bytes& out) {
    if (!open_) return;
    open_ = false;
    const std::size_t total = 4 + open_len_;
    std::span<std::uint8_t> packet(out.data() + open_at_, total);
    std::uint8_t* tag = packet.data() + total;
    bool ok = true;
    if (keys_.aead) {
        ok = keys_.aead->seal(seq_, packet, tag);
    } else if (keys_.mac && keys_.mac->spec().etm) {
        ok = (!keys_.stream || keys_.stream->apply(packet.subspan(4))) && keys_.mac->compute(seq_, packet, tag);
    } else {
        if (keys_.mac) ok = keys_.mac->compute(seq_, packet, tag);
        if (ok && keys_.stream) ok = keys_.stream->apply(packet);
    }
    // Only a broken crypto library gets here; sending the packet anyway
    // could leak plaintext.
    if (!ok) logging::fatal("ssh: packet encryption failed");
    count(total + keys_.tag_len());
}

void PacketWriter::fill_random(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        if (random_used_ == random_.size()) {
            // A failure leaves the previous batch: padding needs no secrecy.
            RAND_bytes(random_.data(), static_cast<int>(random_.size()));
            random_used_ = 0;
        }
        const std::size_t k = std::min(n, random_.size() - random_used_);
        std::memcpy(p, random_.data() + random_used_, k);
        random_used_ += k;
        p += k;
        n -= k;
    }
}

// ---------------------------------------------------------------- reader

std::span<std::uint8_t> PacketReader::prepare(std::size_t min_size) {
    if (start_ == end_) start_ = end_ = 0;
    std::size_t want = min_size;
    if (have_length_ && need_ > end_ - start_) want = std::max(want, need_ - (end_ - start_));
    if (capacity_ - end_ < want) {
        if (start_ > 0) {
            std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (capacity_ - end_ < want) {
            const std::size_t size = std::max(end_ + want, kMinBuffer);
            auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
            buf_ = std::move(bigger);
            capacity_ = size;
        }
    }
    return {buf_.get() + end_, capacity_ - end_};
}

void PacketReader::commit(std::size_t n) { end_ += std::min(n, capacity_ - end_); }

sys::Error PacketReader::fail(const char* message) {
    status_ = sys::Error(message);
    return status_.error();
}

sys::Result<std::optional<ByteView>> PacketReader::next() {
    if (!status_.ok()) return status_.error();
    if (!have_length_) {
        auto known = read_length();
        if (!known) return known.error();
        if (!known.value()) return std::optional<ByteView>();
    }
    if (end_ - start_ < need_) return std::optional<ByteView>();

    std::uint8_t* p = buf_.get() + start_;
    if (auto opened = open_packet({p, 4 + std::size_t{length_}}); !opened.ok()) return opened.error();
    // Authenticated: now the padding may be looked at.
    const std::uint8_t padding = p[4];
    if (padding < 4 || padding >= length_ - 1) return fail("ssh: invalid padding length");

    ByteView payload(p + 5, length_ - 1 - padding);
    start_ += need_;
    count(need_);
    have_length_ = false;
    decrypted_ = 0;
    need_ = 0;
    return std::optional<ByteView>(payload);
}

// The packet length and what the whole packet needs, once enough of it is
// in; false while it is not.
sys::Result<bool> PacketReader::read_length() {
    std::uint8_t* p = buf_.get() + start_;
    const bool apart = keys_.length_apart();
    // Without etm or AEAD the length is encrypted with the rest: decrypt
    // the first block to learn it.
    const bool whole_block = !apart && keys_.stream;
    const std::size_t first = whole_block ? keys_.cipher->block_size : 4;
    if (end_ - start_ < first) return false;
    std::uint32_t length;
    if (keys_.aead) {
        length = keys_.aead->packet_length(seq_, p);
    } else {
        if (whole_block) {
            if (!keys_.stream->apply({p, first})) return fail("ssh: decryption failed");
            decrypted_ = first;
        }
        length = get_u32(p);
    }
    // Decided before anything is buffered for the packet.
    if (length > kMaxPacketLength) return fail("ssh: packet too large");
    if (length < kMinPacketLength) return fail("ssh: packet too small");
    if ((apart ? length : length + 4) % keys_.align() != 0)
        return fail("ssh: packet length not a multiple of the block size");
    length_ = length;
    need_ = 4 + std::size_t{length} + keys_.tag_len();
    have_length_ = true;
    return true;
}

// Checks the MAC or tag of the whole packet (its length field first) and
// decrypts what is still encrypted, in place.
sys::Status PacketReader::open_packet(std::span<std::uint8_t> packet) {
    const std::uint8_t* tag = packet.data() + packet.size();
    if (keys_.aead) {
        if (!keys_.aead->open(seq_, packet, tag)) return fail("ssh: MAC failure");
    } else if (keys_.length_apart()) {
        if (!keys_.mac->verify(seq_, packet, tag)) return fail("ssh: MAC failure");
        if (keys_.stream && !keys_.stream->apply(packet.subspan(4))) return fail("ssh: decryption failed");
    } else {
        if (keys_.stream && !keys_.stream->apply(packet.subspan(decrypted_))) return fail("ssh: decryption failed");
        if (keys_.mac && !keys_.mac->verify(seq_, packet, tag)) return fail("ssh: MAC failure");
    }
    return {};
}

}  // namespace ssh
