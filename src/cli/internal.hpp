#pragma once
// Helpers shared by the command and completion code.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cli/flags.hpp"

namespace cli::detail {

std::vector<std::function<void()>>& initializers();
void run_initializers();
std::vector<const Flag*> pointers(const std::vector<Flag>& a, const std::vector<Flag>& b);
void erase_at(std::vector<std::string>& words, std::size_t i);

}  // namespace cli::detail
