#pragma once
// The workspace document model: reading and writing WorkspaceData and every
// record in it (records.h), from the three sources under one rule set.
//
//   Result<WorkspaceData> doc = read_bytes<WorkspaceData>(file_bytes);   // "workspace.json" as read
//   Result<WorkspaceData> cur = read_text<WorkspaceData>(file_text);     // text known to be UTF-8
//   Result<WorkspaceData> arg = read_value<WorkspaceData>(std::move(v)); // a command's argument
//   std::string stored = write_compact(*doc);    // the stored and handed-out form
//   std::string backup = write_indented(default_workspace());  // the empty-workspace backup
//
// The same functions take any record of records.h and lists of them, e.g.
// read_value<std::vector<StandardRecord>>(args["standards"]) for a standards
// command's argument, write_compact(std::vector<EagleFileDelivery>{...}) for
// the Eagle archiving reply, or read_bytes<ReferenceAsset>(...). A record of
// another subsystem that holds these records declares its own json::Table
// with fields of these types (see json/record.h).
//
// Rules (the same for every record):
// - Reading is all or nothing and reports the first problem in reading order:
//   input order for bytes and text (messages end with " at line L column C"),
//   ascending key order for an in-memory value (no position).
// - Unknown keys are ignored and dropped; a known key given twice is refused;
//   a record may be given as the array of its values in declaration order.
// - At most 127 arrays and objects open at once, the root counted, for every
//   source: an in-memory value is held to the byte source's limit, so every
//   document accepted from memory can be written and read back.
// - The request snapshots (`generation`, `taskSnapshots`) are read leniently
//   (snapshot.h); everything else strictly.
// - WorkspaceData's `workspace_warning` and `workspace_read_only` are written
//   (the warning only when present) and never read: a document read back has
//   neither.
// - Writers cannot fail. Keys are written in declaration order, free JSON
//   values with their object keys sorted.

#include <string>
#include <string_view>
#include <utility>

#include "json/record.h"
#include "workspace/records.h"
#include "workspace/snapshot.h"

namespace lumidra::workspace {

using json::read_bytes;
using json::read_text;
using json::read_value;
using json::write_indented;

template <class T>
std::string write_compact(const T& value) {
  return json::write(value);
}

// The document that {} reads as: schemaVersion 2, every list empty, no
// taskQueueIds, no canvas, writable.
inline WorkspaceData default_workspace() { return WorkspaceData{}; }

// Appends the eight members of `asset` in declaration order, compact and
// without braces, for replies whose items carry the reference's members
// first and their own after them ("id":..,"name":..,...,"analysis":"").
void append_reference_asset_members(std::string& out, const ReferenceAsset& asset);

}  // namespace lumidra::workspace
