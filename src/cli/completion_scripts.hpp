#pragma once
#include <string>

namespace cli::detail {

// The script for shell ("bash", "zsh", "fish", "powershell") completing
// program; empty for an unknown shell.
std::string completion_script(const std::string& shell, const std::string& program, bool descriptions);

}  // namespace cli::detail
