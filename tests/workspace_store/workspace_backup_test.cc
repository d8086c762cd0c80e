/*
 * Checks the backup written before a workspace is replaced. The source is examined and validated
 * first, then the backups folder is created, the file name is built from the kind and the clock,
 * and the bytes are put in place. A missing source yields the empty document, while an unreadable
 * or invalid one stops the backup. The clock is injected so that names can be predicted, and
 * failing cases compare directory snapshots taken before and after.
 */
#include "workspace_store/workspace_backup.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "support/files.h"
#include "workspace_store/message_match.h"
#include "support/temp_dir.h"

namespace lumidra::workspace_store {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::snapshot_dir;
using test::TempDir;
using test::write_file;

// Digest of the empty document in its indented form. The save command writes the compact form, so
// its digest for an empty document differs.
constexpr std::string_view kEmptyIndentedSha = "6973c317abcccbf9cdab7e77fb76dc0c1d3d5d73aef53a0c9a4ae89dd43965ed";

// The value is captured by copy, so the clock can outlive this call and gives the same time
// whenever it is asked.
WallClock fixed_clock(std::int64_t ms) {
  return [ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); };
}

// `data_` and `file_` are derived from `dir_` and rely on this declaration order. The data folder
// itself is not created here, so a backup on a fresh fixture has to create the whole path.
class Backup : public ::testing::Test {
 protected:
  Result<std::string> run(std::string_view kind = kBackupKindPreImport, std::int64_t ms = 1700000000123) {
    return write_workspace_backup(file_, data_, kind, fixed_clock(ms));
  }
  TempDir dir_;
  fs::path data_ = dir_ / ".lumidra";
  fs::path file_ = data_ / "workspace.json";
};

TEST_F(Backup, NoWorkspaceFileBacksUpTheEmptyDocument) {
  // Nothing has been written yet, so the source is absent. That is treated as an empty workspace,
  // without the built-in standards that a first load would add.
  auto path = run();
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(*path, (data_ / "backups" / "pre-import-1700000000123.json").string());
  auto bytes = read_file(*path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 497u);
  EXPECT_EQ(sha256_hex(*bytes), kEmptyIndentedSha);
  EXPECT_TRUE(bytes->starts_with("{\n  \"standardFolders\": [],\n  \"schemaVersion\": 2,\n"));
  EXPECT_TRUE(bytes->ends_with("\n  \"workspaceReadOnly\": false\n}"));
}

TEST_F(Backup, CopiesTheFileByteForByte) {
  // The uneven spacing and the trailing CR LF and tab would vanish if the document were parsed and
  // written again. They also show that whitespace after the root is valid, unlike the "{}x" case
  // below.
  const std::string text = "{\n \"workspaceWarning\": \"kept\", \"workspaceReadOnly\": true, \"standards\": []}\r\n \t";
  ASSERT_TRUE(write_file(file_, text));
  auto path = run(kBackupKindPreDelete, 42);
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(fs::path(*path).filename(), "pre-delete-42.json");
  EXPECT_EQ(read_file(*path), text);
  EXPECT_EQ(read_file(file_), text);
}

TEST_F(Backup, RefusedSourcesLeaveTheDiskAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* message;  // exact, or a prefix when it ends in "："
  } cases[] = {
      {"cut short", [](const fs::path& f) { ASSERT_TRUE(write_file(f, "{\"standards\":[")); },
       "当前工作区文件无法验证，已中止替换。"},
      {"trailing data", [](const fs::path& f) { ASSERT_TRUE(write_file(f, "{}x")); },
       "当前工作区文件无法验证，已中止替换。"},
      {"zero bytes", [](const fs::path& f) { ASSERT_TRUE(write_file(f, "")); },
       "当前工作区文件无法验证，已中止替换。"},
      {"folder named workspace.json", [](const fs::path& f) { fs::create_directories(f); },
       "读取工作区备份源失败："},
      {"FIFO named workspace.json", [](const fs::path& f) {
         ASSERT_TRUE(test::make_special_entry(f, test::SpecialEntry::kFifo));
       },
       "读取工作区备份源失败："},
      // Cannot be examined: fails instead of backing up an empty document.
      {"symlink loop", [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         fs::create_symlink("workspace.json", f);
       },
       "读取工作区备份源失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path data = dir / ".lumidra";
    fs::path file = data / "workspace.json";
    c.make(file);
    auto before = snapshot_dir(dir.path());
    // Starts out as a success, so the failure asserted below can come only from the call having
    // assigned its result.
    Result<std::string> r = std::string();
    // Opening a FIFO for reading can block until a writer appears, so the call runs under a helper
    // that checks it returns without waiting.
    EXPECT_TRUE(test::returns_without_waiting(
        [&] { r = write_workspace_backup(file, data, kBackupKindPreImport, fixed_clock(1)); }, {file}));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(test::message_matches(r.message(), c.message));
    EXPECT_EQ(snapshot_dir(dir.path()), before);
    // The folder is created after the source has passed its checks, so a refused source does not
    // leave even an empty one.
    EXPECT_FALSE(fs::exists(data / "backups"));
  }
}

TEST_F(Backup, AFileNamedBackupsFails) {
  // A regular file already holds the name of the folder, so creating the directory fails before
  // any backup bytes are written.
  ASSERT_TRUE(write_file(data_ / "backups", "not a folder"));
  auto before = snapshot_dir(dir_.path());
  auto r = run();
  EXPECT_TRUE(r.message().starts_with("创建导入备份目录失败：")) << r.message();
  EXPECT_EQ(snapshot_dir(dir_.path()), before);
}

TEST_F(Backup, AClockBefore1970Fails) {
  auto r = run(kBackupKindPreImport, -5);
  EXPECT_TRUE(r.message().starts_with("生成备份时间失败：")) << r.message();
  // The folder exists but is empty: it is created before the name is built, and the name is what
  // fails for a negative time.
  EXPECT_TRUE(fs::is_empty(data_ / "backups"));
}

TEST_F(Backup, AFailedWriteLeavesNoPartialFile) {
  // A non-empty folder where the backup file should go.
  ASSERT_TRUE(write_file(data_ / "backups" / "pre-import-7.json" / "inside", "x"));
  // The folder occupying the final name makes the last step fail. The equal snapshots show that
  // neither partial data nor a temporary file remains beside it.
  auto before = snapshot_dir(dir_.path());
  auto r = run(kBackupKindPreImport, 7);
  EXPECT_TRUE(r.message().starts_with("写入导入前备份失败：")) << r.message();
  EXPECT_EQ(snapshot_dir(dir_.path()), before);
}

TEST_F(Backup, TheSameMillisecondReplacesInOneMoveAndKindsStayApart) {
  ASSERT_TRUE(write_file(file_, "{\"knownTaskIds\":[\"first\"]}"));
  auto first = run(kBackupKindPreImport, 99);
  ASSERT_TRUE(write_file(file_, "{\"knownTaskIds\":[\"second\"]}"));
  // The same kind and millisecond give the same path, so the second backup replaces the first. The
  // other kind has its own prefix and keeps its own file.
  auto second = run(kBackupKindPreImport, 99);
  auto other = run(kBackupKindPreDelete, 99);
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *other);
  EXPECT_EQ(read_file(*first), "{\"knownTaskIds\":[\"second\"]}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data_ / "backups")) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pre-delete-99.json", "pre-import-99.json"}));
}

TEST(BackupFileName, IsKindAndWholeMilliseconds) {
  using std::chrono::system_clock;
  // The 999 microseconds are dropped, not rounded: 1700000000123999 gives 1700000000123. The epoch
  // itself is valid and gives 0, while one millisecond earlier is refused.
  auto t = system_clock::time_point(std::chrono::microseconds(1700000000123999));
  EXPECT_EQ(backup_file_name("pre-import", t).value(), "pre-import-1700000000123.json");
  EXPECT_EQ(backup_file_name("pre-delete", system_clock::time_point()).value(), "pre-delete-0.json");
  EXPECT_FALSE(backup_file_name("pre-delete", system_clock::time_point(std::chrono::milliseconds(-1))).ok());
}

}  // namespace
}  // namespace lumidra::workspace_store
