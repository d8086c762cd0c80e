#pragma once
// The store's view of the document model and the local-data services: one
// place that turns "workspace.json" bytes into a document and back.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/atomic_store.h"
#include "workspace/records.h"

namespace lumidra::workspace_store {

using workspace::WorkspaceData;

// The document the bytes hold, when the workspace reader accepts them.
std::optional<WorkspaceData> read_workspace_bytes(std::string_view bytes);

// True when the bytes read as a workspace document (nothing is kept).
bool reads_as_workspace(std::string_view bytes);

// The compact form, as "workspace.json" holds it. `size_hint` (the size of
// the last write, say) spares a large document's buffer its regrowth.
std::string write_workspace_compact(const WorkspaceData& data, std::size_t size_hint = 0);

// The same into `out`, replacing its text but keeping its buffer when that
// fits the hint; a buffer much larger than needed is given back first.
void write_workspace_compact_into(std::string& out, const WorkspaceData& data, std::size_t size_hint);

// The empty document in the indented form (the backup of a missing file).
Result<std::string> empty_workspace_indented();

// The atomic JSON write of the compact form, serialised straight into the
// temporary file, with "WorkspaceData" as the record type that decides
// whether the current file becomes ".bak", unless `known_sound` vouches for
// it (see atomic_write_text).
Status write_workspace_file(const std::filesystem::path& file, const WorkspaceData& data,
                            config::AtomicWriteTimings* timings = nullptr,
                            const std::function<bool()>& known_sound = {});

}  // namespace lumidra::workspace_store
