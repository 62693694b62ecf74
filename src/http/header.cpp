#include "http/header.hpp"

#include <algorithm>
#include <array>

namespace http {
namespace {

// For each byte: its lower-case form when it is a tchar of RFC 9110 (the
// bytes a field name may hold), else 0. Every request's field names pass
// through it, a byte at a time.
constexpr std::array<char, 256> kTokenLower = [] {
    std::array<char, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = static_cast<char>(c);
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = c;
    return t;
}();

bool is_token_char(unsigned char c) { return kTokenLower[c] != 0; }

// Writes key's canonical form ("content-type" -> "Content-Type") to out, of
// the same length; false, with out unfinished, when a byte of key may not
// be in a field name.
bool canonicalize(std::string_view key, char* out) {
    bool upper = true;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = kTokenLower[static_cast<unsigned char>(key[i])];
        if (c == 0) return false;
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out[i] = c;
        upper = c == '-';
    }
    return true;
}

// A key's canonical form for one lookup, on the stack for a key of usual
// length.
class LookupKey {
public:
    explicit LookupKey(std::string_view key) {
        if (key.size() > sizeof small_) {
            long_ = Header::canonical_key(key);
            view_ = long_;
        } else {
            view_ = canonicalize(key, small_) ? std::string_view(small_, key.size()) : key;
        }
    }
    LookupKey(const LookupKey&) = delete;
    LookupKey& operator=(const LookupKey&) = delete;
    std::string_view view() const { return view_; }

private:
    char small_[64];
    std::string long_;
    std::string_view view_;
};

// Where a key in canonical form is in entries, or would go.
template <typename Entries>
auto position(Entries& entries, std::string_view key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const Header::Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
}

}  // namespace

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

std::string Header::canonical_key(std::string_view key) {
    std::string out(key.size(), '\0');
    if (!canonicalize(key, out.data())) return std::string(key);
    return out;
}

Header::Map::const_iterator Header::find(std::string_view key) const {
    const LookupKey canonical(key);
    auto it = position(map_, canonical.view());
    return it != map_.end() && it->first == canonical.view() ? it : map_.end();
}

std::vector<std::string>& Header::slot(std::string_view key) {
    const LookupKey canonical(key);
    if (map_.empty()) map_.reserve(16);  // a usual head's fields, in one allocation
    auto it = position(map_, canonical.view());
    if (it == map_.end() || it->first != canonical.view()) {
        it = map_.emplace(it, std::string(canonical.view()), std::vector<std::string>());
    }
    return it->second;
}

void Header::add(std::string_view key, std::string value) { slot(key).push_back(std::move(value)); }

void Header::set(std::string_view key, std::string value) {
    auto& values = slot(key);
    values.clear();
    values.push_back(std::move(value));
}

void Header::del(std::string_view key) {
    auto it = find(key);
    if (it != map_.end()) map_.erase(it);
}

std::string Header::get(std::string_view key) const {
    const auto* v = values(key);
    return v && !v->empty() ? v->front() : std::string();
}

bool Header::has(std::string_view key) const { return find(key) != map_.end(); }

const std::vector<std::string>* Header::values(std::string_view key) const {
    auto it = find(key);
    return it == map_.end() ? nullptr : &it->second;
}

}  // namespace http
