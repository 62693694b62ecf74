#pragma once
// SSH wire encoding (RFC 4251 section 5). The reader is bounds-checked and
// sticky: the first short or malformed field puts it in a failed state in
// which every further read yields an empty value, so parsers check ok() once
// at the end instead of after every field.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A big-endian uint32 in place, for code that fills or reads a buffer of
// its own (packet framing, nonces).
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}

    std::uint8_t byte();
    bool boolean();
    std::uint32_t u32();
    std::uint64_t u64();
    // A length-prefixed string; the view points into the reader's data.
    ByteView string();
    std::string_view text() { return as_text(string()); }
    // An mpint's two's-complement bytes as sent; negative values and
    // non-minimal encodings fail the reader.
    ByteView mpint();
    std::vector<std::string> name_list();
    // Raw bytes without a length prefix.
    ByteView raw(std::size_t n);
    ByteView rest();

    bool ok() const { return ok_; }
    // All data consumed and no field failed.
    bool done() const { return ok_ && pos_ == data_.size(); }
    std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
    void fail() { ok_ = false; }

private:
    ByteView data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class Writer {
public:
    Writer() = default;
    explicit Writer(Bytes& out) : out_(&out) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& byte(std::uint8_t v);
    Writer& boolean(bool v);
    Writer& u32(std::uint32_t v);
    Writer& string(ByteView v);
    Writer& string(std::string_view v) { return string(as_bytes(v)); }
    // An mpint from an unsigned big-endian magnitude: leading zeros are
    // dropped and a zero byte is added when the top bit is set.
    Writer& mpint(ByteView magnitude);
    Writer& name_list(const std::vector<std::string>& names);
    Writer& raw(ByteView v);

    Bytes& bytes() { return *out_; }
    Bytes take() { return std::move(*out_); }

private:
    Bytes own_;
    Bytes* out_ = &own_;
};

// "a,b,c" <-> {"a","b","c"}.
std::string join_names(const std::vector<std::string>& names);
std::vector<std::string> split_names(std::string_view list);

}  // namespace ssh
