/*
 * Guesses a content type from the first bytes of a body. The checks run from specific to general
 * and the first hit decides: HTML tags, the main signature table, MP4 and WebM by their structure,
 * then the late table. Data that none of them recognises is split into binary and text by looking
 * for control bytes. All checks see the same view, cut to kSniffLength, and keep no state between
 * calls.
 */
#include "http/server/sniff.hpp"

#include <array>
#include <cstdint>

namespace http {
namespace {

bool is_whitespace_byte(unsigned char c) { return c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x20; }

// Tab, line feed, form feed, carriage return and escape (0x1b) are left out, so text with terminal
// colour codes still counts as text. Bytes from 0x7f up are not binary either, which lets UTF-8
// pass.
bool is_binary_data_byte(unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// The cast keeps bytes from 0x80 up positive where char is signed; comparisons and shifts would go
// wrong otherwise. The index is not checked, so callers test the length first.
unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// A byte pattern with its mask: 0xFF exact, 0xDF ASCII case-insensitive,
// 0x00 any byte.
struct Masked {
    // Patterns contain zero bytes, so they need the sv suffix or an explicit length; built from a
    // plain C string they would end at the first zero.
    std::string_view pattern;
    // Indexed in step with the pattern, so it must be at least as long.
    std::string_view mask;
    bool skip_whitespace;
    const char* type;
};

// Only the data is masked, so a pattern byte must have no bits outside its mask: under mask 0x00
// it has to be 0x00, or the row could never match. Masked-out bytes must still be present, so a
// row with four pattern bytes needs four bytes of data.
bool matches(std::string_view data, std::string_view pattern, std::string_view mask, bool skip_whitespace) {
    if (data.size() < pattern.size()) return false;
    std::size_t s = 0;
    if (skip_whitespace) {
        while (s < data.size() && is_whitespace_byte(at(data, s))) ++s;
    }
    // Checked again because skipped white space shortens what is left: two blanks and "<?xm" are
    // six bytes, but only four remain for the five of "<?xml".
    if (data.size() - s < pattern.size()) return false;
    for (std::size_t p = 0; p < pattern.size(); ++p, ++s) {
        if ((at(data, s) & at(mask, p)) != at(pattern, p)) return false;
    }
    return true;
}

// HTML openings, upper case; each matches in any letter case after leading
// white space when a blank or '>' follows it.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

// Clearing bit 0x20 folds letters to upper case, so 'h' (0x68) compares as 'H' (0x48). The byte
// after the tag must be a blank or '>', which keeps "<B" from matching "<BODY" and makes the order
// of the tag list irrelevant.
bool matches_html_tag(std::string_view data, std::string_view tag) {
    std::size_t s = 0;
    while (s < data.size() && is_whitespace_byte(at(data, s))) ++s;
    // The extra byte is the one that has to follow the tag; data ending right after "<html" does
    // not match.
    if (data.size() - s < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char want = static_cast<unsigned char>(tag[i]);
        unsigned char got = at(data, s + i);
        // Letters compare without case; "<!--" and the blank of the doctype exactly.
        if (want >= 'A' && want <= 'Z') got &= 0xDF;
        if (got != want) return false;
    }
    const unsigned char end = at(data, s + tag.size());
    return end == ' ' || end == '>';
}

using namespace std::string_view_literals;

// Checked in order after the HTML tags; the first match wins.
const Masked kTable[] = {
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"},
    // Audio and video.
    {".snd"sv, "\xFF\xFF\xFF\xFF"sv, false, "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
};

// Fonts and archives come after the MP4 and WebM checks.
const Masked kLateTable[] = {
    {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
     std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36), false,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff2"},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"},
    {"Rar \x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
};

// Needs four readable bytes from i on. Each byte is widened before its shift, so a high first byte
// cannot overflow a signed int; 00 00 00 18 gives 24.
std::uint32_t big_endian32(std::string_view s, std::size_t i) {
    return (std::uint32_t{at(s, i)} << 24) | (std::uint32_t{at(s, i + 1)} << 16) | (std::uint32_t{at(s, i + 2)} << 8) |
           std::uint32_t{at(s, i + 3)};
}

// An "ftyp" box first whose major or a compatible brand starts with "mp4".
bool is_mp4(std::string_view data) {
    // Room for the box size, "ftyp" and the major brand, four bytes each.
    if (data.size() < 12) return false;
    const std::uint32_t box_size = big_endian32(data, 0);
    // The whole box must lie within the data given, which also keeps the brand loop below in
    // range.
    if (data.size() < box_size || box_size % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    if (data.substr(8, 3) == "mp4") return true;
    // Compatible brands start at 16, as the four bytes at 12 are the minor version. A box of 24
    // bytes has brands at 16 and 20; one of 16 has none.
    for (std::size_t read = 16; read + 3 <= box_size; read += 4) {
        if (data.substr(read, 3) == "mp4") return true;
    }
    return false;
}

// The EBML magic, then a DocType element (0x42 0x82) among the first bytes
// whose value is "webm", possibly after zero padding.
bool is_webm(std::string_view data) {
    if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
    for (std::size_t iter = 4; iter + 1 < data.size() && iter < 38; ++iter) {
        // The first 0x42 0x82 pair settles the answer; no later pair is tried.
        if (at(data, iter) != 0x42 || at(data, iter + 1) != 0x82) continue;
        std::size_t pos = iter + 2;
        if (pos >= data.size()) return false;
        // The element size is a variable-length integer: its length is one
        // more than the number of leading zero bits of its first byte.
        const unsigned char first = at(data, pos);
        // A first byte of 0x84 gives width 1 and 0x42 gives 2. For 0x00 no bit is found, width
        // reaches 9 and the data is rejected. The size value itself is not used, only stepped
        // over.
        std::size_t width = 1;
        for (unsigned char mask = 0x80; width <= 8 && !(first & mask); mask >>= 1) ++width;
        if (width > 8) return false;
        pos += width;
        while (pos < data.size() && at(data, pos) == 0) ++pos;
        return data.substr(pos, 4) == "webm";
    }
    return false;
}

}  // namespace

std::string sniff_content_type(std::string_view data) {
    // Bounds the work for large bodies; a signature or MP4 box reaching past the limit is not
    // recognised.
    if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

    for (std::string_view tag : kHtmlTags) {
        if (matches_html_tag(data, tag)) return "text/html; charset=utf-8";
    }
    for (const Masked& row : kTable) {
        if (matches(data, row.pattern, row.mask, row.skip_whitespace)) return row.type;
    }
    if (is_mp4(data)) return "video/mp4";
    if (is_webm(data)) return "video/webm";
    for (const Masked& row : kLateTable) {
        if (matches(data, row.pattern, row.mask, row.skip_whitespace)) return row.type;
    }
    // One binary byte anywhere in the view is enough to rule out text.
    for (unsigned char c : data) {
        if (is_binary_data_byte(c)) return "application/octet-stream";
    }
    // Empty data ends up here too, as no signature matches it and it holds no binary byte.
    return "text/plain; charset=utf-8";
}

}  // namespace http
