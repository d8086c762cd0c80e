#pragma once
// Creating, saving, renaming and activating projects. Each change runs under
// the project write lock in an order that a crash at any step leaves for the
// next listing to heal: the document is complete before the index names it,
// the index is written before a new folder appears under its id, and a save
// writes the index before the document, so a retry with the same expected
// revision still passes.

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "json/value.h"
#include "projects/document.h"
#include "projects/index.h"
#include "projects/library.h"

namespace lumidra::projects {

// A new project, assembled in ".creating-<id>" and moved into place in one
// step; it becomes the active project. Its id is new, or `id` when given (a
// fresh one the caller chose, e.g. to name what belongs to it before it exists).
Result<ProjectDocument> create_project(const Library& lib, std::string_view name, const json::Value& canvas,
                                       std::string_view id = {});

Result<ProjectDocument> save_local_project(const Library& lib, std::string_view id, std::uint64_t expected_revision,
                                           std::string_view name, json::Value canvas);
// Keeps the stored file of the project at `revision` as it is, beside it
// ("project.r{revision}.original.json"), before a save replaces it: for a
// file the interface could not read whole. The copy's path; an existing copy
// of that revision is kept as it is.
Result<std::string> keep_project_copy(const Library& lib, std::string_view id, std::uint64_t revision);
Result<ProjectDocument> rename_local_project(const Library& lib, std::string_view id,
                                             std::uint64_t expected_revision, std::string_view name);
Result<ProjectIndex> set_active_local_project(const Library& lib, std::string_view id);

}  // namespace lumidra::projects
