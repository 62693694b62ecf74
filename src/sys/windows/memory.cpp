/*
 * Has the C runtime give unused heap memory back through _heapmin.
 */
#include "sys/memory.hpp"

#include <malloc.h>

namespace sys {

void return_free_memory() { _heapmin(); }

}  // namespace sys
