#pragma once

namespace app {

// Runs the root command on the process's arguments; a command-line error or a
// start-up failure ends the process with a fatal exit.
void Execute();

}  // namespace app
