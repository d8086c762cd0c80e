/*
 * Caps glibc's malloc arenas at kMallocArenas; a refused mallopt goes unreported.
 */
#include "lib/process_heap.h"

#include <malloc.h>

namespace lumidra::lib {

void bound_process_heap() { (void)mallopt(M_ARENA_MAX, kMallocArenas); }

}  // namespace lumidra::lib
