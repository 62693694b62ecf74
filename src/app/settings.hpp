#pragma once
// The process-wide settings, one per command-line flag. Written while the
// command line is parsed and never changed afterwards.
#include <cstdint>
#include <string>

namespace app {

struct Settings {
    std::string config;
    bool debug = false;
    std::string host;
    std::uint16_t port = 0;
    std::string ssh_host;
    std::uint16_t ssh_port = 0;
    std::string ssh_user;
    std::string ssh_key_file;
};

Settings& settings();

}  // namespace app
