/*
 * Turns JSON, TOML, YAML or dotenv text into one JSON object tree. decode picks the reader by type
 * name, and each reader reports bad input as an error prefixed with its format. TOML and YAML
 * trees are converted node by node through recursion; untagged plain YAML scalars are also given a
 * type, while dotenv values stay strings. lower_case_keys is a separate pass that the caller runs
 * on the finished tree.
 */
#include "config/decoders.hpp"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "config/dotenv.hpp"
#include "text/ascii.hpp"

namespace config {
namespace {

using nlohmann::json;

// A file nested deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 512;

sys::Result<json> decode_json(const std::string& text) {
    bool too_deep = false;
    // The callback only records the depth. It returns true throughout because false would make the
    // parser drop values from the tree.
    json::parser_callback_t watch = [&](int depth, json::parse_event_t, json&) {
        if (depth > kMaxDepth) too_deep = true;
        return true;
    };
    // The last argument turns exceptions off, so a syntax error yields a discarded value, tested
    // below. Empty text is such an error, while a lone null counts as an empty configuration.
    json tree = json::parse(text, watch, false);
    if (too_deep) return sys::Error("json: nested too deeply");
    if (tree.is_discarded()) return sys::Error("json: syntax error");
    if (tree.is_null()) return json::object();
    if (!tree.is_object()) return sys::Error("json: top level is not an object");
    return tree;
}

// Tables and arrays recurse, and the typed scalars return directly. What falls through to the text
// stream is a date, a time or a date-time.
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

sys::Result<json> decode_toml(const std::string& text) {
    try {
        return from_toml(toml::parse(text));
    } catch (const toml::parse_error& e) {
        std::ostringstream what;
        what << "toml: " << e.description() << " at " << e.source().begin;
        return sys::Error(what.str());
    }
}

bool one_of(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (s == w) return true;
    }
    return false;
}

// Succeeds only if the whole text is consumed: "12a" stops at the 'a' and gives none, as does a
// number outside the 64-bit range.
std::optional<std::int64_t> parse_int(std::string_view s, int base) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Empty text fails, so a lone sign is not taken for a number. The loop goes through unsigned char
// because the ctype functions are undefined for negative values other than EOF.
bool all_of(std::string_view s, int (*pred)(int)) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}

std::string_view without_sign(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return s;
}

// from_chars takes no '+'.
std::string_view without_plus(std::string_view s) { return !s.empty() && s[0] == '+' ? s.substr(1) : s; }

// A scalar written as an integer (0x1F, 0o17, -42): its value, or the text
// itself when it does not fit. None for any other scalar.
std::optional<json> resolve_integer(const std::string& s) {
    // "0x1F" is read as 1F in base 16, giving 31, and "0o17" gives 15. A leading zero alone does
    // not mean octal: "017" is 17. A minus stays on for parse_int, but a plus has to go.
    const std::string_view v = s;
    std::optional<std::int64_t> n;
    if (v.size() > 2 && v[0] == '0' && v[1] == 'x' && all_of(v.substr(2), isxdigit)) {
        n = parse_int(v.substr(2), 16);
    } else if (v.size() > 2 && v[0] == '0' && v[1] == 'o' && all_of(v.substr(2), isdigit)) {
        n = parse_int(v.substr(2), 8);
    } else if (all_of(without_sign(v), isdigit)) {
        n = parse_int(without_plus(v), 10);
    } else {
        return std::nullopt;
    }
    if (n) return json(*n);
    // Returning the text, not none, keeps 9223372036854775808 from reaching resolve_float, which
    // would turn it into a rounded double.
    return json(s);
}

// [0-9]+(\.[0-9]*)? or \.[0-9]+, then ([eE][-+]?[0-9]+)?: a float without its sign.
bool float_syntax(std::string_view digits) {
    const auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    std::size_t i = 0, n = digits.size();
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(digits[i])) ++i, ++int_digits;
    if (i < n && digits[i] == '.') {
        ++i;
        while (i < n && is_digit(digits[i])) ++i, ++frac_digits;
    }
    // Digits are needed on at least one side of the point: "1." and ".5" pass, "." does not.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < n && (digits[i] == 'e' || digits[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (digits[j] == '-' || digits[j] == '+')) ++j;
        const std::size_t exp_start = j;
        while (j < n && is_digit(digits[j])) ++j;
        // The position moves past the exponent only if it has digits. For "1.5e" it stays at 3, on
        // the 'e', so the final comparison with length 4 fails; "6.02e23" reaches 7 of 7 and
        // passes.
        if (j > exp_start) i = j;
    }
    return i == n;
}

std::optional<double> resolve_float(std::string_view v) {
    // The syntax check comes first because from_chars also accepts words such as "inf" and "nan",
    // which must remain text here. A number out of range for a double, such as 1e999, gives none
    // and so ends up as text too.
    if (!float_syntax(without_sign(v))) return std::nullopt;
    const std::string_view number = without_plus(v);
    double d = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return d;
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
    // Integers must be tried before floats, since "42" also satisfies float_syntax and would
    // become a double.
    if (auto n = resolve_integer(s)) return *n;
    if (auto d = resolve_float(s)) return *d;
    return s;
}

json from_yaml(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            json out = json::object();
            // The iterator hands out temporaries: hold the pair, not references into it.
            for (const auto& pair : node) {
                const YAML::Node& key = pair.first;
                // The exception travels up through the recursion to decode_yaml, which turns it
                // into an error. A null key is accepted and becomes the empty string.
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
        // yaml-cpp tags a plain scalar "?" and a quoted one "!", so 42 becomes a number and "42" a
        // string.
        case YAML::NodeType::Scalar:
            // Quoted or explicitly tagged scalars stay text.
            if (node.Tag() == "?") return resolve_plain_scalar(node.Scalar());
            return node.Scalar();
        default:
            return nullptr;
    }
}

sys::Result<json> decode_yaml(const std::string& text) {
    try {
        YAML::Node root = YAML::Load(text);
        // An empty document loads as null and counts as an empty configuration, not as a wrong top
        // level.
        if (root.IsNull()) return json::object();
        if (!root.IsMap()) return sys::Error("yaml: top level is not a mapping");
        return from_yaml(root);
    } catch (const std::exception& e) {
        return sys::Error(std::string("yaml: ") + e.what());
    }
}

sys::Result<json> decode_dotenv(const std::string& text) {
    auto pairs = parse_dotenv(text);
    if (!pairs) return sys::Error("dotenv: " + pairs.error().message());
    json out = json::object();
    // Names are used whole, so "a.b" is one key and not a nested object.
    for (auto& [name, value] : *pairs) out[name] = value;
    return out;
}

}  // namespace

// The comparison is exact, so the caller has to pass the type in lower case.
sys::Result<json> decode(std::string_view type, const std::string& text) {
    if (type == "json") return decode_json(text);
    if (type == "toml") return decode_toml(text);
    if (type == "yaml" || type == "yml") return decode_yaml(text);
    if (type == "dotenv" || type == "env") return decode_dotenv(text);
    return sys::Error("no decoder for config type \"" + std::string(type) + "\"");
}

// Builds a new object because keys can't be changed in place. Keys that differ only in case
// collapse into one, and the last visited wins: items come in byte order, so of "Port" and "port"
// the value of "port" stays.
void lower_case_keys(json& tree) {
    if (tree.is_object()) {
        json out = json::object();
        for (auto& [key, value] : tree.items()) {
            lower_case_keys(value);
            out[text::to_lower(key)] = std::move(value);
        }
        tree = std::move(out);
    } else if (tree.is_array()) {
        for (auto& item : tree) lower_case_keys(item);
    }
}

}  // namespace config
