/*
 * Checks how text in each format becomes a JSON tree, which inputs are refused, and how keys are
 * lower-cased. The main TOML and YAML checks compare a whole tree with a JSON literal, so a
 * missing, extra or wrongly typed value fails them. Key lower-casing is a separate step, tested
 * here on a tree that never went through decode.
 */
#include "config/decoders.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using config::decode;
using nlohmann::json;

TEST(Decode, TomlValuesKeepTheirKinds) {
    auto tree = decode("toml",
                       "i = -7\nf = 1.5\nb = false\ns = 'x'\nd = 1979-05-27\n"
                       "dt = 1979-05-27T07:32:00Z\nt = 07:32:00\narr = [[1], ['a']]\n"
                       "[[tables]]\nk = 1\n[[tables]]\nk = 2\n");
    ASSERT_TRUE(tree);
    json expected = json::parse(R"({
        "i": -7, "f": 1.5, "b": false, "s": "x", "arr": [[1], ["a"]],
        "tables": [{"k": 1}, {"k": 2}]})");
    // Dates and times have no JSON kind; they come back as text.
    EXPECT_EQ((*tree)["d"], "1979-05-27");
    EXPECT_TRUE((*tree)["dt"].is_string());
    EXPECT_EQ((*tree)["t"], "07:32:00");
    // The expected tree leaves these three out, so they must go before the whole-tree comparison.
    for (const char* k : {"d", "dt", "t"}) tree->erase(k);
    EXPECT_EQ(*tree, expected);
}

TEST(Decode, YamlPlainScalarsResolvedQuotedStayText) {
    auto tree = decode("yaml",
                       "int: 42\nneg: -3\nhex: 0x1F\noct: 0o17\nfloat: 1.5e3\nfrac: .5\n"
                       "yes_true: true\nno_false: FALSE\nnull1: ~\nnull2:\n"
                       "quoted_int: '42'\nquoted_bool: \"true\"\ntagged: !!str 7\n"
                       "word: yes\nversion: 1.2.3\nbig: 99999999999999999999\n"
                       "anchor: &a {k: v}\nalias: *a\n");
    ASSERT_TRUE(tree);
    // Hex 0x1F is 16 + 15 = 31 and octal 0o17 is 8 + 7 = 15. The twenty-digit number does not fit
    // in 64 bits and stays text, digits intact. An alias arrives as a full copy of its anchor's
    // value.
    json expected = json::parse(R"({
        "int": 42, "neg": -3, "hex": 31, "oct": 15, "float": 1500.0, "frac": 0.5,
        "yes_true": true, "no_false": false, "null1": null, "null2": null,
        "quoted_int": "42", "quoted_bool": "true", "tagged": "7",
        "word": "yes", "version": "1.2.3", "big": "99999999999999999999",
        "anchor": {"k": "v"}, "alias": {"k": "v"}})");
    EXPECT_EQ(*tree, expected);

    auto special = decode("yml", "inf: .inf\nnan: .NaN\n");
    ASSERT_TRUE(special);
    // JSON text cannot write infinity, and NaN is unequal even to itself, so neither fits the tree
    // comparison above.
    EXPECT_TRUE(std::isinf((*special)["inf"].get<double>()));
    EXPECT_TRUE(std::isnan((*special)["nan"].get<double>()));
}

TEST(Decode, TypesWithoutDecoderFail) {
    for (const char* type : {"properties", "props", "prop", "hcl", "tfvars", "ini", "", "JSON"}) {
        const auto tree = decode(type, "a=1\n");
        ASSERT_FALSE(tree.ok()) << type;
        EXPECT_FALSE(tree.error().message().empty());
    }
}

TEST(Decode, DeepNestingFailsInsteadOfCrashing) {
    // The brackets balance, so depth is the only reason to refuse these texts.
    std::string deep_json = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(decode("json", deep_json));
    std::string deep_yaml = "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
    EXPECT_FALSE(decode("yaml", deep_yaml));
    std::string deep_toml = "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
    EXPECT_FALSE(decode("toml", deep_toml));
}

TEST(LowerCaseKeys, EveryDepthAndInsideLists) {
    json tree = json::parse(R"({
        "ABC": {"DeF": [1, {"GhI": [[{"JKL": "VALUE"}]]}]},
        "Same": 1})");
    config::lower_case_keys(tree);
    EXPECT_EQ(tree, json::parse(R"({
        "abc": {"def": [1, {"ghi": [[{"jkl": "VALUE"}]]}]},
        "same": 1})"));
}

}  // namespace
