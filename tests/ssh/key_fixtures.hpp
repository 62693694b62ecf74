#pragma once
// The key files under tests/ssh/data/keys, made once with ssh-keygen and
// openssl (data/keys/make.sh).
#include <string>

namespace ssh::test {

// The whole file; a missing one fails the calling test.
std::string fixture(const std::string& name);

}  // namespace ssh::test
