/*
 * Checks file operations that must never replace what is already on disk: hashing a file, renaming
 * without overwriting, and saving without overwriting. Each test works in its own temporary
 * directory and judges the result by reading files back or by comparing snapshots of the
 * directory. A save succeeds if the target is new or already holds the same bytes, and otherwise
 * has to leave the disk as it was.
 */
#include "imaging/safe_save.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::imaging {
namespace {

namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using lumidra::test::TempDir;
using lumidra::test::write_file;

// The same text is expected whether the target is a file with other bytes or a folder.
constexpr const char* kExistsDifferent = "目标文件已存在且内容不同，已保留原文件；请使用新版本目录。";

TEST(Sha256FileTest, DigestAndSystemError) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "abc", "abc"));
  // This is the widely published SHA-256 digest of the three bytes "abc", so the check does not
  // depend on the code under test.
  EXPECT_EQ(sha256_file_hex(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
}

TEST(RenameNoReplaceTest, RefusesAnExistingTarget) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a", "A"));
  ASSERT_TRUE(write_file(dir / "b", "B"));
  EXPECT_EQ(rename_no_replace(dir / "a", dir / "b"), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "b"), "B");
  // An empty error code converts to false, so this expects success. The content must then be under
  // the new name and the old name gone.
  EXPECT_FALSE(rename_no_replace(dir / "a", dir / "c"));
  EXPECT_EQ(read_file(dir / "c"), "A");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// The test framework builds a new fixture object for each test, so no files carry over from one
// test to the next.
class SaveNoOverwriteTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(SaveNoOverwriteTest, NewTargetIsWrittenWithNoTemporaryLeft) {
  ASSERT_TRUE(save_file_no_overwrite(dir_ / "report.docx", "content").ok());
  EXPECT_EQ(read_file(dir_ / "report.docx"), "content");
  // A single entry in the directory means that no temporary file was left beside the target.
  EXPECT_EQ(snapshot_dir(dir_.path()).size(), 1u);
}

TEST_F(SaveNoOverwriteTest, ZeroBytesMakeAnEmptyFile) {
  ASSERT_TRUE(save_file_no_overwrite(dir_ / "empty", "").ok());
  EXPECT_EQ(read_file(dir_ / "empty"), "");
}

TEST_F(SaveNoOverwriteTest, SameContentIsSuccessWithoutAWrite) {
  ASSERT_TRUE(write_file(dir_ / "tile.png", "same"));
  // The file's times are set far into the past, so even a rewrite with identical bytes would show
  // as a newer modification time.
  struct utimbuf old_times {1000000000, 1000000000};
  ASSERT_EQ(::utime((dir_ / "tile.png").c_str(), &old_times), 0);
  ASSERT_TRUE(save_file_no_overwrite(dir_ / "tile.png", "same").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "tile.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST_F(SaveNoOverwriteTest, RefusalsLeaveTheDiskUnchanged) {
  ASSERT_TRUE(write_file(dir_ / "taken.txt", "original"));
  fs::create_directories(dir_ / "folder.txt");
  fs::create_directories(dir_ / "real");
  // The link leads to a real, writable folder, so the save below it can fail only because links in
  // the path are refused.
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  struct Case {
    const char* name;
    fs::path target;
    std::string message;
  };
  const Case cases[] = {
      {"different content", dir_ / "taken.txt", kExistsDifferent},
      {"a folder", dir_ / "folder.txt", kExistsDifferent},
      {"missing folder", dir_ / "missing" / "x.txt", "创建临时文件失败：No such file or directory (os error 2)"},
      {"below a link", dir_ / "linked" / "x.txt", "不支持符号链接或目录联接路径。"},
      {"relative", "relative/x.txt", "路径必须是绝对路径且不能包含上级目录。"},
  };
  // One snapshot serves all cases, because no refused save may change anything. A stray temporary
  // file or an altered original would make the later comparison fail.
  auto before = snapshot_dir(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = save_file_no_overwrite(c.target, "new bytes");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(snapshot_dir(dir_.path()), before);
  }
}

}  // namespace
}  // namespace lumidra::imaging
