/*
 * Has glibc's malloc return free heap memory, with no padding kept at the top.
 */
#include "sys/memory.hpp"

#include <malloc.h>

namespace sys {

void return_free_memory() { ::malloc_trim(0); }

}  // namespace sys
