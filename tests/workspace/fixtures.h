#pragma once
// Generated workspace documents of a chosen size, for round-trip tests and the
// benchmarks. Deterministic for a given size and seed. The mix follows what a
// long-used workspace holds: history records with request snapshots, task
// snapshots, canvas checkpoints (float-heavy free JSON), references with
// base64 thumbnails, and long id lists. Free JSON objects are written with
// unsorted keys so readers have to sort them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumidra::workspace::fixtures {

struct Fixture {
  std::string json;  // one compact JSON document (not in the written key order)
  size_t history = 0;
  size_t history_cleanup_backup = 0;
  size_t task_snapshots = 0;
  size_t project_checkpoints = 0;
  size_t references = 0;
  size_t standards = 0;
};

// About target_bytes of JSON (within a few per cent; never empty sections).
Fixture make_workspace(size_t target_bytes, uint64_t seed = 42);

}  // namespace lumidra::workspace::fixtures
