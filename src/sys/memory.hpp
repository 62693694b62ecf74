#pragma once

namespace sys {

// Gives the heap's free pages back to the system. After a burst of
// connections the allocator would otherwise keep their buffers' pages, and
// an idle proxy would stay at its peak size.
void return_free_memory();

}  // namespace sys
