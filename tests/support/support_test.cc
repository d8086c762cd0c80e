/*
 * Checks the test helpers themselves: temporary folders, whole-file reads and writes, and
 * snapshots. Each test works in its own TempDir, so they share no files and can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsFreshAndRemovedWithItsContent) {
  fs::path kept;
  {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(a.path().parent_path(), "/tmp");
    EXPECT_TRUE(fs::is_empty(a.path()));
    ASSERT_TRUE(write_file(a / "x/y/z.txt", "hi"));
    // The link points back at its own folder, so removal has to delete the link and not descend
    // through it.
    fs::create_directory_symlink(a.path(), a / "loop");
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, WriteReadRoundTrip) {
  TempDir dir;
  // The explicit length keeps the NUL in the middle; without it the string would end after "a".
  std::string bytes("a\0b\r\n", 5);
  ASSERT_TRUE(write_file(dir / "f.bin", bytes));
  EXPECT_EQ(read_file(dir / "f.bin"), bytes);
  ASSERT_TRUE(write_file(dir / "f.bin", "short"));
  EXPECT_EQ(read_file(dir / "f.bin"), "short");
  EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_file(dir.path()), std::nullopt);
  EXPECT_FALSE(write_file(dir.path(), "x"));  // a folder where a file is expected
}

TEST(Snapshot, RecordsEveryEntryWithoutFollowingLinks) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a.json", "{}"));
  ASSERT_TRUE(write_file(dir / "sub/b.txt", "b"));
  fs::create_directory(dir / "empty");
  // Following this link would recurse into the root again, so the snapshot must list it once with
  // its target.
  fs::create_directory_symlink(dir.path(), dir / "sub/loop");
  fs::create_symlink("a.json", dir / "link");

  DirSnapshot snap = snapshot_dir(dir.path());
  DirSnapshot expected{
      {"a.json", {EntryType::kFile, "{}"}},
      {"empty", {EntryType::kDirectory, ""}},
      {"link", {EntryType::kSymlink, "a.json"}},
      {"sub", {EntryType::kDirectory, ""}},
      {"sub/b.txt", {EntryType::kFile, "b"}},
      {"sub/loop", {EntryType::kSymlink, dir.path().string()}},
  };
  EXPECT_EQ(snap, expected);

  // The new content has the same length, so only a comparison of bytes notices the change.
  ASSERT_TRUE(write_file(dir / "sub/b.txt", "c"));
  EXPECT_NE(snapshot_dir(dir.path()), snap);
  EXPECT_TRUE(snapshot_dir(dir / "nothing-here").empty());
}

}  // namespace
}  // namespace lumidra::test
