#pragma once
// The checked heads of a library's documents kept across starts, in the
// data directory's "cache" folder beside the library (a read never writes
// into the library itself), so that the first listing of a process need not
// parse every document: an entry answers for a document
// only while its file keeps the fingerprint it was read under, as a settled
// entry of the process's own cache does (projects/file_cache.h).
//
// The file is a cache, never an authority: what it holds is checked as the
// head of a read document is, a bad entry is passed over, a file that does
// not read is passed over whole, and nothing it holds can fail a listing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.h"
#include "projects/index.h"

namespace lumidra::projects {

inline constexpr std::string_view kListCacheName = ".list-cache.json";
inline constexpr std::uint64_t kListCacheCap = 8u << 20;

// Where the heads of the library at `real_root` are kept:
// "{data}/cache/{library folder}.list-cache.json", the library being the
// data directory's "projects" folder ("projects.list-cache.json").
std::filesystem::path saved_heads_path(const std::filesystem::path& real_root);

// Once per process and library root (`real_root`, its canonical path): the
// heads saved for it put in the process's cache of documents, settled.
void seed_saved_heads(const std::filesystem::path& real_root);

// A project a scan listed from the settled head of <real_root>/<id>/
// "project.json" itself: its summary's place in the scan's list, and what
// the cache holds of the file.
struct ListedHead {
  std::size_t project = 0;
  FileFingerprint file;
  std::size_t hash = 0;
};

// At the end of a scan of `real_root`: the heads of `listed` (ids
// ascending), saved unless they are what this process last read or wrote
// there. Not synced, and a failure is passed over.
void save_listed_heads(const std::filesystem::path& real_root, const std::vector<ProjectSummary>& projects,
                       const std::vector<ListedHead>& listed);

// Forgets which roots were seeded and what was read or written there (a
// restart, for benchmarks and tests).
void forget_saved_heads();

}  // namespace lumidra::projects
