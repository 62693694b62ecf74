#pragma once
// Who runs the program, and where their home is.
#include <string>

#include "sys/error.hpp"

namespace sys {

// The login name of the account running the program (on Windows the
// down-level logon name, DOMAIN\user).
Result<std::string> current_user_name();

// The user's home directory: $HOME (on Windows %USERPROFILE%).
Result<std::string> home_directory();

// The path separator of the platform.
char path_separator();

}  // namespace sys
