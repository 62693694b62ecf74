#include "ssh/pem.hpp"

#include <openssl/evp.h>

#include "text/ascii.hpp"

namespace ssh {

namespace {

bool is_space(char c) { return text::kWhitespace.find(c) != std::string_view::npos; }

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string_view trim(std::string_view s) { return text::trim(s, text::kWhitespace); }

// One line without its end, and the text after it.
std::pair<std::string_view, std::string_view> next_line(std::string_view s) {
    const std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) return {s, {}};
    return {s.substr(0, nl), s.substr(nl + 1)};
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// Where the next "-----BEGIN " at the start of a line is, from `from` on.
std::size_t find_begin(std::string_view text, std::size_t from) {
    while (true) {
        const std::size_t at = text.find(kBegin, from);
        if (at == std::string_view::npos || at == 0 || text[at - 1] == '\n') return at;
        from = at + 1;
    }
}

// Decodes one block starting at a BEGIN line, or nullopt when it is broken.
std::optional<PemBlock> decode_block(std::string_view s) {
    auto [type_line, rest] = next_line(s.substr(kBegin.size()));
    type_line = trim(type_line);
    if (type_line.size() < kDashes.size() || !type_line.ends_with(kDashes)) return std::nullopt;
    PemBlock block;
    block.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));

    // RFC 1421 headers come first, one "Name: value" a line.
    while (!rest.empty()) {
        auto [line, after] = next_line(rest);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) break;
        block.headers[std::string(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
        rest = after;
    }

    const std::string end_marker = "-----END " + block.type + "-----";
    std::size_t end = std::string_view::npos;
    if (rest.starts_with(end_marker)) {
        end = 0;
    } else {
        const std::size_t at = rest.find("\n" + end_marker);
        if (at != std::string_view::npos) end = at + 1;
    }
    if (end == std::string_view::npos) return std::nullopt;
    // Nothing but white space may follow the END marker on its line.
    if (!trim(next_line(rest.substr(end + end_marker.size())).first).empty()) return std::nullopt;

    auto body = base64_decode(rest.substr(0, end));
    if (!body) return std::nullopt;
    block.body = std::move(*body);
    return block;
}

}  // namespace

std::optional<Bytes> base64_decode(std::string_view text) {
    // The text may be key material: the working copies are wiped on every
    // path (room for all of it up front, so no copy is left by a move).
    SecretBytes clean(Bytes{});
    clean->reserve(text.size());
    for (char c : text)
        if (!is_space(c)) clean->push_back(static_cast<std::uint8_t>(c));
    const ByteView in = clean.view();
    if (in.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    for (std::size_t i = 0; i < in.size() - pad; ++i)
        if (!is_base64_char(static_cast<char>(in[i]))) return std::nullopt;

    SecretBytes out(Bytes(in.size() / 4 * 3));
    if (!in.empty()) {
        const int n = EVP_DecodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
        if (n < 0) return std::nullopt;
        // EVP_DecodeBlock counts the padding as zero bytes.
        out->resize(static_cast<std::size_t>(n) - pad);
    }
    return std::move(*out);
}

std::optional<PemBlock> first_pem_block(std::string_view text) {
    std::size_t at = find_begin(text, 0);
    while (at != std::string_view::npos) {
        if (auto block = decode_block(text.substr(at))) return block;
        at = find_begin(text, at + 1);
    }
    return std::nullopt;
}

}  // namespace ssh
