/*
 * Checks three rules that the library's other operations build on: which texts are project ids,
 * where a deletion record lies, and how a folder is moved. Each test calls the function directly
 * and compares the exact message, since callers pass these messages on.
 */
#include "projects/library.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

// The two messages part two kinds of bad text. A UUID in another spelling (capitals, no hyphens,
// braces, a urn prefix) is told to use the canonical form; text that is no UUID, such as the last
// case with its 35 characters, is simply invalid.
TEST(ProjectId, OnlyTheCanonicalFormIsAnId) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", nullptr},
      {"00000000-0000-4000-8000-000000000001", nullptr},  // any version and variant
      {"00000000-0000-0000-0000-000000000000", nullptr},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", "项目 ID 必须使用规范 UUID。"},
      {"67e5504410b1426f9247bb680e5fe0c8", "项目 ID 必须使用规范 UUID。"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", "项目 ID 必须使用规范 UUID。"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "项目 ID 必须使用规范 UUID。"},
      {"", "项目 ID 无效。"},
      {"../67e55044-10b1-426f-9247-bb680e5fe0c8", "项目 ID 无效。"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "项目 ID 无效。"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "项目 ID 无效。"},
  };
  for (const Case& c : cases) {
    Result<std::string> id = parse_project_id(c.text);
    if (c.error) {
      ASSERT_FALSE(id.ok()) << c.text;
      EXPECT_EQ(id.message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(id.ok()) << c.text << ": " << id.message();
      EXPECT_EQ(*id, c.text);
    }
  }
}

TEST(DeletionRecordPath, RefusesALinkAmongTheCandidates) {
  test::TempDir dir;
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  Result<fs::path> path = deletion_record_path(dir.path(), id);
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(*path, dir.path() / ".deleted" / (id + ".json"));

  fs::create_directories(dir.path() / ".deleted");
  // The link sits at the backup's name, not at the path the call returns, so the call must look at
  // both.
  fs::create_symlink("/etc/passwd", dir.path() / ".deleted" / (id + ".json.bak"));
  Result<fs::path> refused = deletion_record_path(dir.path(), id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "不支持符号链接或目录联接路径。");
}

}  // namespace
}  // namespace lumidra::projects

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

TEST(LibraryFileSystem, AFolderMoveNeverReplacesAnEmptyFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "a/sub");
  fs::create_directories(dir / "b");
  // A plain POSIX rename would succeed here, because it replaces an empty target folder. The move
  // has to refuse and leave the source whole.
  Status refused = real_file_system().move_dir(dir / "a", dir / "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "File exists (os error 17)");
  EXPECT_TRUE(fs::exists(dir / "a/sub"));
  ASSERT_TRUE(real_file_system().move_dir(dir / "a", dir / "c").ok());
  EXPECT_TRUE(fs::exists(dir / "c/sub"));
}

}  // namespace
}  // namespace lumidra::projects
