#pragma once
// The configuration reader: finds one configuration file, reads it and
// decodes it into a tree with lower-cased keys. It prints nothing; every
// failure comes back as an error for the caller to use or drop.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace config {

// The file types known, in search order.
inline constexpr std::string_view kKnownTypes[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini",
};

class Reader {
public:
    // Loads exactly this file, as typed: a relative path stays relative.
    void set_file(std::string path);
    // Adds a directory to search: $NAME and ${NAME} are expanded from the
    // environment, the result made absolute and cleaned; a directory already
    // listed is not added twice.
    void add_search_path(const std::string& dir);
    // The file name searched for, without extension.
    void set_base_name(std::string name);
    // The format to decode with; empty means the file's extension decides.
    void set_type(std::string type);
    // Remembered only: nothing looks keys up.
    void enable_env_override();

    // Locates, reads and decodes the file. On success the settings are
    // replaced; on failure they stay as they were and the reason comes back.
    sys::Status load();

    // The file given, or the one the last search found.
    const std::string& file() const { return file_; }
    const std::vector<std::string>& search_paths() const { return search_paths_; }
    const std::string& base_name() const { return base_name_; }
    const std::string& type() const { return type_; }
    bool env_override() const { return env_override_; }
    const nlohmann::json& settings() const { return settings_; }

private:
    sys::Status locate();
    // The first file of the base name in dir, by the order of kKnownTypes.
    std::optional<std::string> find_in(const std::string& dir) const;

    std::string file_;
    std::vector<std::string> search_paths_;
    std::string base_name_ = "config";
    std::string type_;
    bool env_override_ = false;
    nlohmann::json settings_ = nlohmann::json::object();
};

// The process-wide reader.
Reader& instance();

// Replaces $NAME and ${NAME} with the variable's value (empty when unset).
std::string expand_env(std::string_view text);

// The extension of the last path element, without the dot; empty if none.
std::string extension(std::string_view path);

}  // namespace config
