/*
 * Loads a named file from the keys directory under QUOLL_TEST_DATA and returns its bytes; one that
 * cannot be opened fails the running test and yields an empty string.
 */
#include "key_fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ssh::test {
namespace {

std::filesystem::path keys_dir() { return std::filesystem::path(QUOLL_TEST_DATA) / "keys"; }

}  // namespace

std::string fixture(const std::string& name) {
    // Binary mode keeps line endings as they are on disk on every platform.
    std::ifstream in(keys_dir() / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace ssh::test
