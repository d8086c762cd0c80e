#pragma once
// Whole-file helpers and directory snapshots for tests, so a test can say
// "the files on disk are unchanged" in one assertion:
//
//   auto before = snapshot_dir(dir.path());
//   EXPECT_FALSE(operation_with_bad_input().ok());
//   EXPECT_EQ(snapshot_dir(dir.path()), before);

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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
