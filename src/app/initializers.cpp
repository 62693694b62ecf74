#include "app/initializers.hpp"

#include <iostream>

#include "app/settings.hpp"
#include "config/reader.hpp"
#include "logging/logger.hpp"
#include "sys/accounts.hpp"

namespace app {

void init_logger() {
    logging::set_threshold(settings().debug ? logging::Level::Debug : logging::Level::Info);
    logging::debug("run on debug mode");
}

// The file is found and loaded, but no setting is ever read from it: flags
// and their defaults decide everything. Its one visible effect is the DEBUG
// "using" line naming the file loaded; a file that is missing or does not
// parse is passed over in silence.
void init_config() {
    config::Reader& reader = config::instance();
    if (!settings().config.empty()) {
        reader.set_file(settings().config);
    } else {
        auto home = sys::home_directory();
        if (!home) {
            std::cerr << "Error: " << home.error().message() << std::endl;
            std::exit(1);
        }
        reader.add_search_path(home.value());
        reader.set_type("toml");
        reader.set_base_name(".quoll");
    }
    // Nothing looks keys up, so no environment variable is ever read for it.
    reader.enable_env_override();
    if (!reader.load().ok()) return;
    logging::debug("using", {{"file", reader.file()}});
}

}  // namespace app
