#pragma once

namespace sys {

// A console program started by a double click in Explorer tells the user to
// use a command prompt, waits a moment and exits 1. Does nothing elsewhere.
void exit_if_started_from_explorer();

// Every client connection holds a descriptor: the soft limit on open files
// (often 1024) is raised to the hard limit, so a thousand tunnels do not run
// out of them. Nothing happens where the limit cannot be raised, or where
// there is none (Windows).
void raise_open_file_limit();

}  // namespace sys
