#pragma once
#include <string>

namespace env {

// Short commit id and build time, fixed by the build.
extern const char* const git_version;
extern const char* const build_time;

// "<commit>(<build time>)".
std::string Version();

}  // namespace env
