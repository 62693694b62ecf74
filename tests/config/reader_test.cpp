/*
 * Tests the reader that locates a configuration file, picks a decoder and keeps the tree with
 * lower-cased keys as its settings. A test names one explicit file, or a base name with
 * directories to search, then calls load() and checks the status, file() or settings(). Files live
 * in temporary directories, and scoped objects undo changes to the working directory and
 * environment, so tests do not affect one another. The last two tables check variable expansion
 * and extension parsing alone.
 */
#include "config/reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/temp_dir.hpp"

namespace {

using config::Reader;
using config_test::ScopedCwd;
using config_test::ScopedEnv;
using config_test::TempDir;
using nlohmann::json;

// The keys are mixed-case here and lower-case in kTomlTree, so a comparison between the two also
// checks the folding of keys.
const char* kToml = "Port = 8080\n[Server]\nHost = \"h\"\n";
const json kTomlTree = json::parse(R"({"port": 8080, "server": {"host": "h"}})");

// A load that succeeds, reading file into settings.
::testing::AssertionResult loads(Reader& r, const std::string& file, const json& settings) {
    using ::testing::AssertionFailure;
    // The status is checked first, since file and settings say little after a failed load.
    // Returning an AssertionResult makes a failure show at the caller's line, with the reason.
    const sys::Status status = r.load();
    if (!status.ok()) return AssertionFailure() << "load failed: " << status.error().message();
    if (r.file() != file) return AssertionFailure() << "read " << r.file() << ", not " << file;
    if (r.settings() != settings) {
        return AssertionFailure() << "settings " << r.settings().dump() << ", not " << settings.dump();
    }
    return ::testing::AssertionSuccess();
}

TEST(Reader, ProcessWideInstanceStartsWithDefaults) {
    // This object is shared by the whole process, so the defaults hold only while no earlier test
    // has changed it. The other tests build their own Reader for that reason.
    Reader& r = config::instance();
    EXPECT_EQ(&r, &config::instance());
    EXPECT_EQ(r.base_name(), "config");
    EXPECT_EQ(r.file(), "");
    EXPECT_EQ(r.type(), "");
    EXPECT_FALSE(r.env_override());
    EXPECT_TRUE(r.search_paths().empty());
    EXPECT_EQ(r.settings(), json::object());
}

struct FormatCase {
    const char* file;
    const char* content;
    const char* expected;  // JSON text of the loaded settings
};

// Every decoded format, with mixed-case keys at several depths and in lists.
const FormatCase kFormats[] = {
    {"settings.json",
     R"({"Top": {"MiXed": [ {"InList": 1, "Deeper": {"KEY": [[{"Q": true}]]}} ]}, "Plain": "Value"})",
     R"({"top": {"mixed": [ {"inlist": 1, "deeper": {"key": [[{"q": true}]]}} ]}, "plain": "Value"})"},
    {"settings.toml",
     "Plain = \"Value\"\n[Top]\nList = [1, 2]\n[[Top.Items]]\nInList = 1\n[Top.Items.Deeper]\nKEY = true\n",
     R"({"plain": "Value", "top": {"list": [1, 2], "items": [{"inlist": 1, "deeper": {"key": true}}]}})"},
    {"settings.yaml",
     "Plain: Value\nTop:\n  MiXed:\n    - InList: 1\n      Deeper: {KEY: [[{Q: yes-text}]]}\n",
     R"({"plain": "Value", "top": {"mixed": [{"inlist": 1, "deeper": {"key": [[{"q": "yes-text"}]]}}]}})"},
    {"settings.yml", "A: {B: {C: x}}\n", R"({"a": {"b": {"c": "x"}}})"},
    {"settings.env", "HOST=Example.org\nexport Port=8080\n", R"({"host": "Example.org", "port": "8080"})"},
    {"settings.dotenv", "Mixed_Case=1\n", R"({"mixed_case": "1"})"},
};

TEST(Reader, LoadsEachDecodedFormatWithLowerCasedKeys) {
    TempDir dir;
    for (const auto& c : kFormats) {
        SCOPED_TRACE(c.file);
        std::string path = dir.write(c.file, c.content);
        // A new Reader for each row keeps one format's settings from passing for the next one's.
        // The dotenv rows expect "8080" and "1" as text, because that format has no numbers.
        Reader r;
        r.set_file(path);
        EXPECT_TRUE(loads(r, path, json::parse(c.expected)));
    }
}

TEST(Reader, ExplicitRelativeFileStaysAsTyped) {
    TempDir dir;
    dir.write("sub/config.toml", kToml);
    // Declared after dir and so destroyed before it: the old working directory is back before the
    // temporary one is removed.
    ScopedCwd cwd(dir.path());
    Reader r;
    r.set_file("sub/../sub/config.toml");
    EXPECT_TRUE(loads(r, "sub/../sub/config.toml", kTomlTree));
}

TEST(Reader, MissingOrUnreadableExplicitFileFails) {
    TempDir dir;
    dir.make_dir("folder.toml");
    for (const char* name : {"absent.toml", "folder.toml"}) {
        SCOPED_TRACE(name);
        Reader r;
        r.set_file(dir.join(name));
        EXPECT_FALSE(r.load().ok());
        EXPECT_EQ(r.settings(), json::object());
    }
}

// Valid TOML behind every file name, so only the type decides.
TEST(Reader, TypeFromExtensionMustBeKnownExactlyAndDecodable) {
    TempDir dir;
    // In "dir.toml/settings" the only dot is in the folder name, so the file has no extension.
    // "settings.TOML" fails because the case must match too.
    const char* names[] = {
        "settings.TOML", "settings.Json", "settings",  "settings.", "settings.txt",
        "dir.toml/settings", "settings.properties", "settings.props", "settings.prop",
        "settings.hcl", "settings.tfvars", "settings.ini",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        Reader r;
        r.set_file(dir.write(name, kToml));
        EXPECT_FALSE(r.load().ok());
        EXPECT_EQ(r.settings(), json::object());
    }
}

TEST(Reader, SetTypeOverridesExtension) {
    TempDir dir;
    Reader r;
    r.set_file(dir.write("settings.json", kToml));
    r.set_type("toml");
    ASSERT_TRUE(r.load().ok());
    EXPECT_EQ(r.settings(), kTomlTree);

    Reader upper;
    upper.set_file(dir.write("other.toml", kToml));
    upper.set_type("TOML");  // compared exactly, so unknown
    EXPECT_FALSE(upper.load().ok());
}

TEST(Reader, MalformedContentFailsAndKeepsSettings) {
    // Some rows are well-formed but have no map at the top: a JSON list, a YAML scalar, a YAML
    // list. Others repeat a TOML key or use a list as a YAML key. The third field stays empty, as
    // a failed load has no tree to compare.
    const FormatCase kBad[] = {
        {"bad.json", "{\"a\": ", ""},
        {"bad.json", "[1, 2]", ""},
        {"bad.json", "{\"a\": 1} trailing", ""},
        {"bad.toml", "a = \n", ""},
        {"bad.toml", "a = 1\na = 2\n", ""},
        {"bad.yaml", "a: [1, 2\n", ""},
        {"bad.yaml", "just a scalar\n", ""},
        {"bad.yml", "- a\n- b\n", ""},
        {"bad.yaml", "? [a, b]\n: v\n", ""},
        {"bad.env", "NO_EQUALS_SIGN\n", ""},
        {"bad.dotenv", "1NAME=x\n", ""},
    };
    TempDir dir;
    for (const auto& c : kBad) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.content);
        std::string path = dir.write(c.file, c.content);
        Reader fresh;
        fresh.set_file(path);
        EXPECT_FALSE(fresh.load().ok());
        EXPECT_EQ(fresh.settings(), json::object());

        // A failed load leaves earlier settings untouched.
        Reader loaded;
        loaded.set_file(dir.write("good.toml", kToml));
        ASSERT_TRUE(loaded.load().ok());
        // The same object now points at the bad file, so a load that cleared or partly filled the
        // settings before failing would show up here.
        loaded.set_file(path);
        EXPECT_FALSE(loaded.load().ok());
        EXPECT_EQ(loaded.settings(), kTomlTree);
    }
}

TEST(Reader, EmptyFiles) {
    struct Case {
        const char* name;
        // An empty text is a valid TOML, YAML or dotenv file and must give an empty object, but it
        // is not a JSON document.
        bool ok;
    } cases[] = {{"e.json", false}, {"e.toml", true}, {"e.yaml", true}, {"e.env", true}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r;
        r.set_file(dir.write(c.name, ""));
        EXPECT_EQ(r.load().ok(), c.ok);
        EXPECT_EQ(r.settings(), json::object());
    }
}

// Search mode as start-up sets it up: one directory, ".quoll", type toml.
Reader quoll_search(const std::string& home) {
    Reader r;
    r.add_search_path(home);
    r.set_type("toml");
    r.set_base_name(".quoll");
    return r;
}

TEST(ReaderSearch, FirstKnownTypeWinsAndIsDecodedWithTheSetType) {
    TempDir home;
    home.write(".quoll.toml", kToml);
    home.write(".quoll.json", R"({"a": 1})");
    Reader r = quoll_search(home.path());
    EXPECT_FALSE(r.load().ok());  // JSON content read as TOML; .quoll.toml is never tried
    // The search result is kept although decoding failed, so file() tells which file was at fault.
    EXPECT_EQ(r.file(), home.join(".quoll.json"));
    EXPECT_EQ(r.settings(), json::object());

    // Only the content changes, not the name. The load now succeeds, which shows that the set
    // type, not the .json extension, picks the decoder.
    home.write(".quoll.json", kToml);
    Reader again = quoll_search(home.path());
    EXPECT_TRUE(loads(again, home.join(".quoll.json"), kTomlTree));
}

// Together the rows fix a ranking: .yml comes before .env, .hcl before .dotenv, and .ini after all
// of these but before the bare name. In the last row .YAML is no known type because of its case,
// so the bare file wins.
TEST(ReaderSearch, SearchOrderFollowsKnownTypes) {
    // Files present (in no particular order) and the one expected to be found.
    struct Case {
        std::vector<const char*> files;
        const char* found;
    } cases[] = {
        {{".quoll.ini", ".quoll.env", ".quoll.yml"}, ".quoll.yml"},
        {{".quoll.ini", ".quoll.dotenv", ".quoll.hcl"}, ".quoll.hcl"},
        {{".quoll.env", ".quoll.ini"}, ".quoll.env"},
        {{".quoll", ".quoll.ini"}, ".quoll.ini"},
        {{".quoll", ".quoll.YAML"}, ".quoll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.found);
        TempDir home;
        for (const char* f : c.files) home.write(f, kToml);
        Reader r = quoll_search(home.path());
        (void)r.load();  // only which file the search found matters here
        EXPECT_EQ(r.file(), home.join(c.found));
    }
}

TEST(ReaderSearch, BareNameLoadedWhenNoTypedFileAndDirectoriesSkipped) {
    TempDir home;
    // These names would win over the bare one if the search asked only whether a path exists.
    home.make_dir(".quoll.toml");
    home.make_dir(".quoll.json");
    home.write(".quoll", kToml);
    Reader r = quoll_search(home.path());
    EXPECT_TRUE(loads(r, home.join(".quoll"), kTomlTree));
}

TEST(ReaderSearch, BareNameNeedsASetType) {
    TempDir home;
    home.write("config", kToml);
    Reader r;
    r.add_search_path(home.path());
    // The default base name "config" matches the bare file, but with neither an extension nor a
    // set type there is no decoder to choose, so the search passes it over and file() stays empty.
    EXPECT_FALSE(r.load().ok());
    EXPECT_EQ(r.file(), "");

    // Without a set type the found file's extension decides the decoder.
    home.write("config.yaml", "Key: v\n");
    Reader typed;
    typed.add_search_path(home.path());
    EXPECT_TRUE(loads(typed, home.join("config.yaml"), json::parse(R"({"key": "v"})")));
}

TEST(ReaderSearch, NothingFoundFails) {
    TempDir home;
    // Two near misses: the right name on a directory, and a file that lacks the leading dot.
    home.make_dir(".quoll");  // a directory, not a file
    home.write("quoll.toml", kToml);
    Reader r = quoll_search(home.path());
    EXPECT_FALSE(r.load().ok());
    EXPECT_EQ(r.file(), "");
    EXPECT_EQ(r.settings(), json::object());
}

TEST(ReaderSearch, DirectoriesAreSearchedInOrderEachCompletely) {
    TempDir first, second;
    // The bare name ranks last within a directory, yet it beats the typed file in the second one,
    // because every candidate in a directory is tried before the next directory.
    first.write(".quoll", kToml);
    second.write(".quoll.toml", kToml);
    Reader r = quoll_search(first.path());
    r.add_search_path(second.path());
    EXPECT_TRUE(loads(r, first.join(".quoll"), kTomlTree));
}

TEST(ReaderSearch, SearchPathsAreExpandedAbsoluteCleanAndUnique) {
    TempDir dir;
    dir.make_dir("home/user");
    ScopedCwd cwd(dir.path());
    ScopedEnv root("QUOLL_TEST_ROOT", dir.path().c_str());
    ScopedEnv who("QUOLL_TEST_WHO", "user");
    // A null value removes the variable, so an inherited one cannot change the result.
    ScopedEnv unset("QUOLL_TEST_UNSET", nullptr);

    Reader r;
    r.add_search_path("$QUOLL_TEST_ROOT/home/${QUOLL_TEST_WHO}");
    r.add_search_path("${QUOLL_TEST_ROOT}/home/./x/../user/");  // same after cleaning
    r.add_search_path("home//user");                            // same, relative to the cwd
    r.add_search_path("$QUOLL_TEST_UNSET/rel");                 // unset expands to nothing
    r.add_search_path("home");
    std::string base = std::filesystem::current_path().string();
    // Five calls leave three entries. The first three all become base/home/user, which is kept
    // once, at its first position. The unset variable leaves "/rel", already absolute, so the
    // working directory is not put in front of it.
    std::vector<std::string> expected = {base + "/home/user", "/rel", base + "/home"};
    EXPECT_EQ(r.search_paths(), expected);
}

TEST(ReaderSearch, SearchThroughExpandedPathFindsFile) {
    TempDir home;
    home.write(".quoll.toml", kToml);
    ScopedEnv var("QUOLL_TEST_HOME", home.path().c_str());
    // The trailing slash must be cleaned away, or the found path would hold a double slash and
    // differ from what join() gives.
    Reader r = quoll_search("${QUOLL_TEST_HOME}/");
    EXPECT_TRUE(loads(r, home.join(".quoll.toml"), kTomlTree));
}

TEST(ReaderEnv, OverrideIsRememberedButNothingIsReadFromTheEnvironment) {
    TempDir dir;
    // PORT matches a key in the file and EXTRA matches none, covering both an override and an
    // addition. Even with the switch on, port stays 8080 and no extra key appears.
    ScopedEnv port("PORT", "1");
    ScopedEnv extra("EXTRA", "2");
    Reader r;
    r.set_file(dir.write("c.toml", "port = 8080\n"));
    r.enable_env_override();
    ASSERT_TRUE(r.load().ok());
    EXPECT_TRUE(r.env_override());
    EXPECT_EQ(r.settings(), json::parse(R"({"port": 8080})"));
}

TEST(Expand, Table) {
    ScopedEnv a("QUOLL_TEST_A", "alpha");
    ScopedEnv unset("QUOLL_TEST_UNSET", nullptr);
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"$QUOLL_TEST_A", "alpha"},
        {"${QUOLL_TEST_A}x", "alphax"},
        {"$QUOLL_TEST_A/x", "alpha/x"},
        {"pre-$QUOLL_TEST_A-post", "pre-alpha-post"},
        {"$QUOLL_TEST_UNSET/x", "/x"},
        {"${QUOLL_TEST_UNSET}", ""},
        {"no vars", "no vars"},
        {"$", "$"},
        {"a$/b", "a$/b"},
        {"${QUOLL_TEST_A", "${QUOLL_TEST_A"},
    };
    // A name ends at the first character that cannot belong to it, so "$QUOLL_TEST_A-post" gives
    // "alpha-post". A dollar sign with no name after it, or a brace never closed, stays as typed.
    for (const auto& c : cases) EXPECT_EQ(config::expand_env(c.in), c.out) << c.in;
}

TEST(Extension, Table) {
    struct Case {
        const char* path;
        const char* ext;
    } cases[] = {
        {"config.toml", "toml"},     {"a/b.c/config.yaml", "yaml"}, {"a/b.c/config", ""},
        {"a\\b.c\\config", ""},      {"config.", ""},               {".quoll", "quoll"},
        {"archive.tar.gz", "gz"},    {"settings.YAML", "YAML"},     {"", ""},
    };
    // Both slash and backslash end a folder name, so the dot in "a\\b.c\\config" does not count.
    // ".quoll" gives "quoll", unlike std::filesystem, which sees no extension in a name that only
    // starts with a dot.
    for (const auto& c : cases) EXPECT_EQ(config::extension(c.path), c.ext) << c.path;
}

}  // namespace
