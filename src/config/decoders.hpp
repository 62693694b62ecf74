#pragma once
// Decoders of configuration file formats into one in-memory tree. Every
// format lands in a JSON object so the rest of the reader sees one shape.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace config {

// The decoded object, or nothing with the reason in *error. `type` is one of
// json, toml, yaml, yml, dotenv, env; any other type has no decoder.
std::optional<nlohmann::json> decode(std::string_view type, const std::string& text,
                                     std::string* error = nullptr);

// Lower-cases every object key in the tree, at every depth and inside arrays.
void lower_case_keys(nlohmann::json& tree);

}  // namespace config
