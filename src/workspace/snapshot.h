#pragma once
// Request snapshots (`generation` of a history record, `taskSnapshots` of the
// document) are read whole as free values and then examined leniently: content
// never fails, texts are cut to their limits on character boundaries,
// out-of-range values fall back or vanish, bad entries are dropped silently.
// The work per value is bounded: at most 20000 list entries, 100 reference
// paths and 100 rules are looked at.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "workspace/records.h"

namespace lumidra::workspace {

inline constexpr std::size_t kMaxTaskSnapshots = 20000;
inline constexpr std::size_t kMaxTaskIdBytes = 200;
inline constexpr std::size_t kMaxReferencePathChars = 4096;
inline constexpr std::size_t kMaxSnapshotListItems = 100;

// Absent unless `value` is an object whose `model` and `prompt` are texts.
std::optional<GenerationSnapshot> read_generation_snapshot(const json::Value& value);

// The member `key` of `object` cut to `max_chars` characters when it is a
// text; "" when it is missing or of another kind.
std::string snapshot_string_field(const json::Value& object, std::string_view key, std::size_t max_chars);

// A copy of the text when `value` is a valid reference path: at most 4096
// characters, nothing below U+0020, and absolute as a drive path ("C:\", "c:/"),
// a network path ("\\server\...") or a root path ("/", not "//").
std::optional<std::string> snapshot_reference_path(const json::Value& value);

// One `taskSnapshots` entry: `taskId` of 1 to 200 UTF-8 bytes without control
// characters, and an accepted `snapshot`.
std::optional<TaskSnapshot> read_task_snapshot(const json::Value& value);

// The accepted entries among the first 20000 elements; [] unless an array.
std::vector<TaskSnapshot> read_task_snapshots(const json::Value& value);

}  // namespace lumidra::workspace
