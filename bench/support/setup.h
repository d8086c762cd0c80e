#pragma once
// The one set-up of the JSON and store benchmarks, called first in main, so
// that their figures compare alike: without it a large buffer's cost is
// mostly the page faults of a fresh mapping, which vary from run to run.

namespace lumidra::bench {

// Freed heap is kept for reuse instead of being returned to the system, and
// large buffers come from the heap rather than from a fresh mapping each.
void keep_freed_heap();

}  // namespace lumidra::bench
