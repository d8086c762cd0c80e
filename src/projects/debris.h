#pragma once
// What a process that ended in the middle of a change left in the library
// and its media folder, cleared when the library is next opened.

#include <chrono>

#include "projects/library.h"

namespace lumidra::projects {

// Under the project write lock: the temporary files of the writes of the
// index, the documents (listed and trashed) and the deletion records, the
// staging folders of creations, and those of imports (finished when their
// project was committed), all from before `older_than`.
void sweep_library_debris(const Library& lib, std::chrono::system_clock::time_point older_than);

}  // namespace lumidra::projects
