#include "support/setup.h"

#include <malloc.h>

namespace lumidra::bench {

void keep_freed_heap() {
  // On a virtual machine the page faults of a fresh 60 MB mapping cost more
  // than writing into it.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace lumidra::bench
