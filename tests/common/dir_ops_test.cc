/*
 * Checks that removing a tree deletes links without touching what they point to, and refuses a top
 * that is itself a link. Files kept in a second temporary folder are the witnesses.
 */
#include "common/dir_ops.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(RemoveTree, RemovesLinksAsLinksAndRefusesALinkedTop) {
  test::TempDir dir;
  test::TempDir outside;
  ASSERT_TRUE(write_file(outside / "keep/file", "keep"));
  ASSERT_TRUE(write_file(dir / "t/a/b/c.txt", "c"));
  ASSERT_TRUE(write_file(dir / "t/project.json", "{}"));
  fs::create_directory_symlink(outside / "keep", dir / "t/a/link");
  fs::create_symlink(outside / "keep/file", dir / "t/file-link");
  fs::create_directory_symlink(outside / "keep", dir / "top-link");

  EXPECT_FALSE(remove_tree(dir / "top-link").ok());
  EXPECT_EQ(read_file(outside / "keep/file"), "keep");

  // One listed name is not in the tree, which must not fail the call.
  const std::string_view last[] = {"project.json", "missing.json"};
  ASSERT_TRUE(remove_tree(dir / "t", last).ok());
  // symlink_status does not follow links, so a leftover dangling link would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "t")));
  EXPECT_EQ(read_file(outside / "keep/file"), "keep");
  EXPECT_FALSE(remove_tree(dir / "t").ok());  // gone already
}

}  // namespace
}  // namespace lumidra
