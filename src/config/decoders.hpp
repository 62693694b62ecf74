#pragma once
// Decoders of configuration file formats into one in-memory tree. Every
// format lands in a JSON object so the rest of the reader sees one shape.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace config {

// The decoded object, or why the text is not one. `type` is one of json,
// toml, yaml, yml, dotenv, env; any other type has no decoder.
sys::Result<nlohmann::json> decode(std::string_view type, const std::string& text);

// Lower-cases every object key in the tree, at every depth and inside arrays.
void lower_case_keys(nlohmann::json& tree);

}  // namespace config
