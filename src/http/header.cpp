#include "http/header.hpp"

namespace http {
namespace {

// tchar of RFC 9110: the bytes a field name may hold.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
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
    for (unsigned char c : key) {
        if (!is_token_char(c)) return std::string(key);
    }
    std::string out(key);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        upper = c == '-';
    }
    return out;
}

void Header::add(std::string_view key, std::string value) {
    map_[canonical_key(key)].push_back(std::move(value));
}

void Header::set(std::string_view key, std::string value) {
    auto& values = map_[canonical_key(key)];
    values.clear();
    values.push_back(std::move(value));
}

void Header::del(std::string_view key) { map_.erase(canonical_key(key)); }

std::string Header::get(std::string_view key) const {
    const auto* v = values(key);
    return v && !v->empty() ? v->front() : std::string();
}

bool Header::has(std::string_view key) const { return map_.count(canonical_key(key)) != 0; }

const std::vector<std::string>* Header::values(std::string_view key) const {
    auto it = map_.find(canonical_key(key));
    return it == map_.end() ? nullptr : &it->second;
}

}  // namespace http
