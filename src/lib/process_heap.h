#pragma once
// The heap settings of the application's process, made first in main before
// any thread exists (the window and the test host alike).
//
// glibc gives a thread that allocates while another holds its heap a heap
// (arena) of its own, up to eight per core, and keeps what is freed in each.
// A large workspace is parsed, written out and freed on whichever of the many
// pool and server threads runs its call, so without a bound every arena ends
// up holding a document's worth: resident memory grew by about a document per
// load and save, with no plateau. A few arenas shared by all threads keep it
// bounded while allocations of different threads still run side by side.

namespace lumidra::lib {

inline constexpr int kMallocArenas = 4;

void bound_process_heap();

}  // namespace lumidra::lib
