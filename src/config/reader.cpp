/*
 * Finds, reads and decodes one configuration file for a Reader. load runs the steps in order:
 * locate settles the path, the type comes from the setting or the extension, and the decoded tree
 * gets lower-case keys before it replaces the settings. The setters only store what load will use,
 * though search paths are expanded and made absolute when added. Directories are tried in the
 * order added, and within each one the order of kKnownTypes decides.
 */
#include "config/reader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "config/decoders.hpp"
#include "sys/files.hpp"
#include "text/ascii.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Lexical clean-up: no ".", no "..", no doubled or trailing separator.
std::string clean(const fs::path& p) {
    // "a/./b/../c/" becomes "a/c". The loop stops at one character so that the root "/" survives.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s.empty() ? "." : s;
}

std::string absolute_clean(const std::string& dir) {
    std::error_code ec;
    fs::path abs = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
    // If the absolute path can't be determined, the directory is kept as given, only cleaned.
    return clean(ec ? fs::path(dir) : abs);
}

// A path counts only when its status can be read and it is not a directory.
bool usable_file(const std::string& path) {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) return false;
    return fs::exists(st) && !fs::is_directory(st);
}

bool known_type(std::string_view type) {
    return std::find(std::begin(kKnownTypes), std::end(kKnownTypes), type) != std::end(kKnownTypes);
}

}  // namespace

std::string expand_env(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '$' that ends the text, opens an unclosed "${" or precedes no name character is copied
        // as it is.
        if (text[i] != '$' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        std::string name;
        std::size_t next;
        if (text[i + 1] == '{') {
            auto close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                out += text[i];
                continue;
            }
            name = text.substr(i + 2, close - i - 2);
            next = close + 1;
        } else {
            std::size_t j = i + 1;
            while (j < text.size() && is_name_char(text[j])) ++j;
            if (j == i + 1) {
                out += text[i];
                continue;
            }
            name = text.substr(i + 1, j - i - 1);
            next = j;
        }
        if (const char* value = name.empty() ? nullptr : std::getenv(name.c_str())) out += value;
        // The loop's own increment follows, hence the minus one. In "$HOME/x" next is 5, i becomes
        // 4, and copying resumes at the '/'.
        i = next - 1;
    }
    return out;
}

// Scans from the end and stops at a separator, so "a.b/config" has no extension. "x.tar.gz" gives
// "gz" and ".env" gives "env".
std::string extension(std::string_view path) {
    for (std::size_t i = path.size(); i-- > 0;) {
        if (path[i] == '/' || path[i] == '\\') return {};
        if (path[i] == '.') return std::string(path.substr(i + 1));
    }
    return {};
}

void Reader::set_file(std::string path) { file_ = std::move(path); }

void Reader::add_search_path(const std::string& dir) {
    std::string path = absolute_clean(expand_env(dir));
    // The comparison uses the cleaned absolute path, so two spellings of one directory can count
    // as the same.
    if (std::find(search_paths_.begin(), search_paths_.end(), path) == search_paths_.end())
        search_paths_.push_back(std::move(path));
}

void Reader::set_base_name(std::string name) { base_name_ = std::move(name); }

void Reader::set_type(std::string type) { type_ = std::move(type); }

void Reader::enable_env_override() { env_override_ = true; }

std::optional<std::string> Reader::find_in(const std::string& dir) const {
    for (std::string_view type : kKnownTypes) {
        std::string candidate = clean(fs::path(dir) / (base_name_ + "." + std::string(type)));
        if (usable_file(candidate)) return candidate;
    }
    // Only a set type can say how to decode a name without extension.
    if (!type_.empty()) {
        std::string bare = clean(fs::path(dir) / base_name_);
        if (usable_file(bare)) return bare;
    }
    return std::nullopt;
}

sys::Status Reader::locate() {
    // A path found by an earlier search is kept in file_ too, so later loads reuse it without
    // searching again.
    if (!file_.empty()) return {};
    for (const std::string& dir : search_paths_) {
        if (auto found = find_in(dir)) {
            file_ = std::move(*found);
            return {};
        }
    }
    std::string where;
    for (const std::string& dir : search_paths_) where += (where.empty() ? "" : " ") + dir;
    return sys::Error("config file \"" + base_name_ + "\" not found in [" + where + "]");
}

sys::Status Reader::load() {
    if (const sys::Status found = locate(); !found.ok()) return found;

    const std::string type = type_.empty() ? extension(file_) : type_;
    // This check only covers the list of names. A listed type without a decoder, such as "ini",
    // passes; its file is read and decode then returns the error.
    if (!known_type(type)) return sys::Error("unsupported config type \"" + type + "\"");

    auto content = sys::read_file(file_);
    if (!content) return content.error();

    auto tree = decode(text::to_lower(type), content.value());
    if (!tree) return tree.error();
    lower_case_keys(*tree);
    // Assigned last, after every step that can fail, so a failed load leaves the old settings in
    // place.
    settings_ = std::move(*tree);
    return {};
}

Reader& instance() {
    static Reader reader;
    return reader;
}

}  // namespace config
