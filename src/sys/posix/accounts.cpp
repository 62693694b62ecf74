/*
 * Looks up the account through the password database and the home directory through the
 * environment.
 */
#include "sys/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sys {

Result<std::string> current_user_name() {
    // The effective user id, which differs from the real one in a set-uid program.
    const uid_t uid = geteuid();
    std::string buf(16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // getpwuid_r returns its error number instead of setting errno; success with a null result
    // means that no such user exists.
    if (rc != 0) return Error("user: lookup userid " + std::to_string(uid) + ": " + std::strerror(rc));
    if (found == nullptr) return Error("user: unknown userid " + std::to_string(uid));
    return std::string(pw.pw_name);
}

Result<std::string> home_directory() {
    const char* v = std::getenv("HOME");
    // An empty HOME counts as unset.
    if (v == nullptr || *v == '\0') return Error("$HOME is not defined");
    return std::string(v);
}

char path_separator() { return '/'; }

}  // namespace sys
