#pragma once

namespace app {

// Sets the log threshold from the debug setting.
void init_logger();
// Loads the configuration file, if there is one; failures pass in silence.
void init_config();

}  // namespace app
