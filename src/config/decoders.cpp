#include "config/decoders.hpp"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "config/dotenv.hpp"

namespace config {
namespace {

using nlohmann::json;

// A file nested deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 512;

void set_error(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::optional<json> decode_json(const std::string& text, std::string* error) {
    bool too_deep = false;
    json::parser_callback_t watch = [&](int depth, json::parse_event_t, json&) {
        if (depth > kMaxDepth) too_deep = true;
        return true;
    };
    json tree = json::parse(text, watch, false);
    if (tree.is_discarded() || too_deep) {
        set_error(error, too_deep ? "json: nested too deeply" : "json: syntax error");
        return std::nullopt;
    }
    if (tree.is_null()) return json::object();
    if (!tree.is_object()) {
        set_error(error, "json: top level is not an object");
        return std::nullopt;
    }
    return tree;
}

json from_toml(const toml::node& node) {
    if (auto* table = node.as_table()) {
        json out = json::object();
        for (auto&& [key, value] : *table) out[std::string(key.str())] = from_toml(value);
        return out;
    }
    if (auto* array = node.as_array()) {
        json out = json::array();
        for (auto&& value : *array) out.push_back(from_toml(value));
        return out;
    }
    if (auto* v = node.as_string()) return v->get();
    if (auto* v = node.as_integer()) return v->get();
    if (auto* v = node.as_floating_point()) return v->get();
    if (auto* v = node.as_boolean()) return v->get();
    // Dates and times have no JSON counterpart: keep their TOML text.
    std::ostringstream text;
    if (auto* v = node.as_date()) text << v->get();
    else if (auto* v = node.as_time()) text << v->get();
    else if (auto* v = node.as_date_time()) text << v->get();
    return text.str();
}

std::optional<json> decode_toml(const std::string& text, std::string* error) {
    try {
        return from_toml(toml::parse(text));
    } catch (const toml::parse_error& e) {
        std::ostringstream what;
        what << "toml: " << e.description() << " at " << e.source().begin;
        set_error(error, what.str());
        return std::nullopt;
    }
}

bool one_of(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (s == w) return true;
    }
    return false;
}

std::optional<std::int64_t> parse_int(std::string_view s, int base) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool all_of(std::string_view s, int (*pred)(int)) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}

// The plain-scalar rules of YAML 1.2's core schema; anything else is text.
json resolve_plain_scalar(const std::string& s) {
    if (one_of(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
    if (one_of(s, {"true", "True", "TRUE"})) return true;
    if (one_of(s, {"false", "False", "FALSE"})) return false;
    if (one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
        return std::numeric_limits<double>::infinity();
    if (one_of(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
    if (one_of(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();

    std::string_view v = s;
    if (v.size() > 2 && v[0] == '0' && v[1] == 'x' && all_of(v.substr(2), isxdigit)) {
        if (auto n = parse_int(v.substr(2), 16)) return *n;
        return s;
    }
    if (v.size() > 2 && v[0] == '0' && v[1] == 'o' && all_of(v.substr(2), isdigit)) {
        if (auto n = parse_int(v.substr(2), 8)) return *n;
        return s;
    }
    std::string_view digits = v;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (all_of(digits, isdigit)) {
        // from_chars takes no '+'.
        if (auto n = parse_int(v[0] == '+' ? v.substr(1) : v, 10)) return *n;
        return s;
    }
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    std::size_t i = 0, n = digits.size();
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(digits[i]))) ++i, ++int_digits;
    if (i < n && digits[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(digits[i]))) ++i, ++frac_digits;
    }
    bool mantissa = int_digits > 0 || frac_digits > 0;
    if (mantissa && i < n && (digits[i] == 'e' || digits[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (digits[j] == '-' || digits[j] == '+')) ++j;
        std::size_t exp_start = j;
        while (j < n && std::isdigit(static_cast<unsigned char>(digits[j]))) ++j;
        if (j > exp_start) i = j;
    }
    if (mantissa && i == n) {
        std::string_view number = v[0] == '+' ? v.substr(1) : v;
        double d = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
        if (ec == std::errc() && end == number.data() + number.size()) return d;
    }
    return s;
}

json from_yaml(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            json out = json::object();
            // The iterator hands out temporaries: hold the pair, not references into it.
            for (const auto& pair : node) {
                const YAML::Node& key = pair.first;
                if (!key.IsScalar() && !key.IsNull()) throw std::runtime_error("key is not a scalar");
                out[key.IsScalar() ? key.Scalar() : std::string()] = from_yaml(pair.second);
            }
            return out;
        }
        case YAML::NodeType::Sequence: {
            json out = json::array();
            for (const auto& item : node) out.push_back(from_yaml(item));
            return out;
        }
        case YAML::NodeType::Scalar:
            // Quoted or explicitly tagged scalars stay text.
            if (node.Tag() == "?") return resolve_plain_scalar(node.Scalar());
            return node.Scalar();
        default:
            return nullptr;
    }
}

std::optional<json> decode_yaml(const std::string& text, std::string* error) {
    try {
        YAML::Node root = YAML::Load(text);
        if (root.IsNull()) return json::object();
        if (!root.IsMap()) {
            set_error(error, "yaml: top level is not a mapping");
            return std::nullopt;
        }
        return from_yaml(root);
    } catch (const std::exception& e) {
        set_error(error, std::string("yaml: ") + e.what());
        return std::nullopt;
    }
}

std::optional<json> decode_dotenv(const std::string& text, std::string* error) {
    std::string why;
    auto pairs = parse_dotenv(text, &why);
    if (!pairs) {
        set_error(error, "dotenv: " + why);
        return std::nullopt;
    }
    json out = json::object();
    for (auto& [name, value] : *pairs) out[name] = value;
    return out;
}

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

std::optional<json> decode(std::string_view type, const std::string& text, std::string* error) {
    if (type == "json") return decode_json(text, error);
    if (type == "toml") return decode_toml(text, error);
    if (type == "yaml" || type == "yml") return decode_yaml(text, error);
    if (type == "dotenv" || type == "env") return decode_dotenv(text, error);
    set_error(error, "no decoder for config type \"" + std::string(type) + "\"");
    return std::nullopt;
}

void lower_case_keys(json& tree) {
    if (tree.is_object()) {
        json out = json::object();
        for (auto& [key, value] : tree.items()) {
            lower_case_keys(value);
            out[ascii_lower(key)] = std::move(value);
        }
        tree = std::move(out);
    } else if (tree.is_array()) {
        for (auto& item : tree) lower_case_keys(item);
    }
}

}  // namespace config
