#pragma once
// Whole-file helpers and directory snapshots for tests, so a test can say
// "the files on disk are unchanged" in one assertion:
//
//   auto before = snapshot_dir(dir.path());
//   EXPECT_FALSE(operation_with_bad_input().ok());
//   EXPECT_EQ(snapshot_dir(dir.path()), before);

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace lumidra::test {

// Creates missing parent folders; replaces an existing file. False on failure.
bool write_file(const std::filesystem::path& path, std::string_view bytes);
// The file's bytes, or nullopt when it cannot be read (missing, a folder...).
std::optional<std::string> read_file(const std::filesystem::path& path);

enum class EntryType { kFile, kDirectory, kSymlink, kOther };

struct Entry {
  EntryType type = EntryType::kOther;
  std::string bytes;  // a file's content, a symlink's target; empty otherwise

  friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& entry);

// Relative path ("a/b.json") -> entry, for every entry below `root` (root
// itself excluded). Symlinks are recorded, never followed. A missing root
// gives an empty snapshot.
using DirSnapshot = std::map<std::string, Entry>;
DirSnapshot snapshot_dir(const std::filesystem::path& root);

}  // namespace lumidra::test

namespace lumidra::test {

// What a store may find in place of its file: a FIFO (whose open would wait
// for a writer) or a folder.
enum class SpecialEntry { kFifo, kFolder };
inline constexpr SpecialEntry kSpecialEntries[] = {SpecialEntry::kFifo, SpecialEntry::kFolder};
const char* special_entry_name(SpecialEntry kind);

// Creates the entry (and missing parent folders); false on failure.
bool make_special_entry(const std::filesystem::path& path, SpecialEntry kind);

// Runs `operation` and reports whether it returned within a few seconds.
// One that is still waiting on a FIFO among `fifos` is let go (their other
// end is opened) so the test ends in a failure, not a hang.
bool returns_without_waiting(const std::function<void()>& operation,
                             const std::vector<std::filesystem::path>& fifos);

}  // namespace lumidra::test
