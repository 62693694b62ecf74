#include "env/version.hpp"

#include "env/version_values.hpp"  // written by the build

namespace env {

const char* const git_version = QUOLL_GIT_VERSION;
const char* const build_time = QUOLL_BUILD_TIME;

std::string Version() { return std::string(git_version) + "(" + build_time + ")"; }

}  // namespace env
