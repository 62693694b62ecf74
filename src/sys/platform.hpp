#pragma once

namespace sys {

// A console program started by a double click in Explorer tells the user to
// use a command prompt, waits a moment and exits 1. Does nothing elsewhere.
void exit_if_started_from_explorer();

// A write to a pipe or socket whose reader is gone fails with an error
// instead of ending the process (stderr piped into a pager that quit, say).
void ignore_broken_pipe();

}  // namespace sys
