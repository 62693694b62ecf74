#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
#include <string>

namespace config_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/name
    std::string join(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file (creating missing parent folders) and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    std::string make_dir(const std::string& name) const;

private:
    std::string path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string old_;
};

// Sets (or with no value, unsets) an environment variable until the object goes.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace config_test
