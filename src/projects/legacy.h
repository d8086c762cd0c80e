#pragma once
// The project library's part of every workspace load: the library is loaded
// and scanned, and an older workspace's canvas becomes the project
// "恢复的项目" once.

#include <optional>
#include <string>

#include "json/value.h"
#include "projects/library.h"

namespace lumidra::projects {

// Under the project write lock: loads and scans the library; unless the
// index says the legacy canvas was handled, moves `canvas` (when given and
// not barred by a deletion record) into the legacy project, marks the index
// and writes it. With `migrate` false (a read-only load, whose document is
// not the real one) nothing is written, so the move waits for a load of the
// real file. Returns the cause of a failure, for the load's warning.
std::optional<std::string> init_project_library(const Library& lib, const std::optional<json::Value>& canvas,
                                                bool migrate);

}  // namespace lumidra::projects
