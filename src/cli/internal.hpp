#pragma once
// Helpers shared by the command and completion code.
#include <functional>
#include <vector>

#include "cli/flag.hpp"

namespace cli::detail {

std::vector<std::function<void()>>& initializers();
void run_initializers();
std::vector<const Flag*> pointers(const std::vector<Flag>& a, const std::vector<Flag>& b);

}  // namespace cli::detail
