/*
 * Checks how the data folder, home and pictures folder are found and which paths are refused,
 * using real files, links and owners below a temporary folder. DataDirTest points HOME at that
 * folder and clears XDG_CONFIG_HOME before a test body runs, so the functions under test see only
 * what the test lays out. Some tests change HOME again with an inner ScopedEnv. The link tests tie
 * two functions together: the path that profile_dir() yields decides whether ensure_safe_path()
 * later accepts a file below it. SafePathTest then runs ensure_safe_path() alone over a table of
 * paths and expected messages.
 */
#include "config/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::config {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

class DataDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this initialiser reads
  // the path of the temporary folder.
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(DataDirTest, IsDotLumidraInTheHomeFolder) {
  EXPECT_EQ(resolve_data_dir(), dir_ / ".lumidra");
  EXPECT_EQ(workspace_file_path(), dir_ / ".lumidra" / "workspace.json");
  EXPECT_FALSE(fs::exists(dir_ / ".lumidra")) << "resolving creates nothing";
}

// The second ScopedEnv changes HOME between two calls in one process, so a result cached by the
// first call would fail the last check.
TEST_F(DataDirTest, HomeIsReadAgainAtEveryCall) {
  TempDir other;
  EXPECT_EQ(resolve_data_dir(), dir_ / ".lumidra");
  ScopedEnv again("HOME", other.path().string());
  EXPECT_EQ(resolve_data_dir(), other / ".lumidra");
}

TEST_F(DataDirTest, LegacyFolderIsMovedIntoPlace) {
  // Only the legacy folder exists here, so the call that resolves the path also has to move it.
  // The file must arrive with its content and the old name must be gone.
  ASSERT_TRUE(test::write_file(dir_ / ".veldora" / "workspace.json", "{}"));
  fs::path data = resolve_data_dir();
  EXPECT_EQ(data, dir_ / ".lumidra");
  EXPECT_EQ(test::read_file(data / "workspace.json"), "{}");
  EXPECT_FALSE(fs::exists(dir_ / ".veldora"));
}

TEST_F(DataDirTest, LegacyFolderIsLeftAloneWhenTheDataFolderExists) {
  ASSERT_TRUE(test::write_file(dir_ / ".veldora" / "old.json", "1"));
  ASSERT_TRUE(test::write_file(dir_ / ".lumidra" / "new.json", "2"));
  // The whole tree is compared before and after, so a merge, a rename or a stray new file would
  // show up, not just a wrong return value.
  auto before = test::snapshot_dir(dir_.path());
  EXPECT_EQ(resolve_data_dir(), dir_ / ".lumidra");
  EXPECT_EQ(test::snapshot_dir(dir_.path()), before);
}

TEST_F(DataDirTest, FailedLegacyMoveIsRetriedAtTheNextCall) {
  ASSERT_TRUE(test::write_file(dir_ / ".veldora" / "old.json", "1"));
  // A dangling link counts as "no data folder", and a folder cannot be renamed onto it.
  fs::create_symlink(dir_ / "nowhere", dir_ / ".lumidra");
  // The path is returned even though the move failed, and the old data must still be in its place
  // for a later attempt.
  EXPECT_EQ(resolve_data_dir(), dir_ / ".lumidra");
  EXPECT_TRUE(fs::exists(dir_ / ".veldora" / "old.json"));

  // Removes the link itself, not its target. With the name free, the next call can do the rename,
  // which shows that the failure was not remembered.
  fs::remove(dir_ / ".lumidra");
  EXPECT_EQ(resolve_data_dir(), dir_ / ".lumidra");
  EXPECT_EQ(test::read_file(dir_ / ".lumidra" / "old.json"), "1");
}

TEST_F(DataDirTest, RelativeHomeIsNotUsed) {
  ScopedEnv relative("HOME", "relative/home");
  // The fallback depends on the machine running the test, so two outcomes are accepted: some
  // absolute folder or ".". The relative value itself must not come back.
  EXPECT_TRUE(profile_dir().is_absolute() || profile_dir() == ".");
  EXPECT_NE(profile_dir(), fs::path("relative/home"));
}

TEST_F(DataDirTest, HomeBehindASystemLinkResolvesToItsRealPath) {
  fs::create_directories(dir_ / "var" / "home");
  fs::create_directory_symlink(dir_ / "var" / "home", dir_ / "home");
  ScopedEnv home("HOME", (dir_ / "home").string());
  // The link and the folder holding it were both made by the test process, and here the link is
  // replaced by its target. The two tests below change one owner each and expect the opposite.
  EXPECT_EQ(profile_dir(), dir_ / "var" / "home");
  // Passes because no link is left in the resolved path. The file does not exist yet, and a
  // missing tail is allowed.
  EXPECT_TRUE(ensure_safe_path(resolve_data_dir() / "config.json").ok());
}

TEST_F(DataDirTest, HomeBehindAUserLinkStaysAsWritten) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "home");
  // lchown changes the owner of the link itself, where chown would follow it to "real". Giving a
  // file to another user normally needs root, so the test stops here if the call fails.
  ASSERT_EQ(::lchown((dir_ / "home").c_str(), 1000, 1000), 0);
  ScopedEnv home("HOME", (dir_ / "home").string());
  EXPECT_EQ(profile_dir(), dir_ / "home");
  // Since the link is kept in the path, the safety check meets it and refuses everything below it.
  EXPECT_EQ(ensure_safe_path(resolve_data_dir() / "config.json").message(), "不支持符号链接或目录联接路径。");
}

TEST_F(DataDirTest, LinkInAFolderSomeoneElseOwnsIsNotASystemLink) {
  fs::create_directories(dir_ / "real");
  fs::create_directories(dir_ / "shared");
  fs::create_directory_symlink(dir_ / "real", dir_ / "shared" / "home");
  // Here the link keeps its owner and only the folder around it changes hands. That folder's owner
  // could swap the link, so owning the link is not enough.
  ASSERT_EQ(::chown((dir_ / "shared").c_str(), 1000, 1000), 0);
  ScopedEnv home("HOME", (dir_ / "shared" / "home").string());
  EXPECT_EQ(profile_dir(), dir_ / "shared" / "home");
}

TEST_F(DataDirTest, PicturesFolderFromUserDirs) {
  // The wanted key comes after a comment and another key, so the reader has to skip both. $HOME is
  // replaced by the current home, and the folder is returned although it was never created.
  ASSERT_TRUE(test::write_file(dir_ / ".config" / "user-dirs.dirs",
                               "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/图片\"\n"));
  EXPECT_EQ(pictures_dir(), dir_ / "图片");
}

TEST_F(DataDirTest, PicturesFolderSetToHomeMeansNone) {
  // "$HOME/" names the home folder itself, which counts as no pictures folder. The result then
  // depends on whether a plain "Pictures" folder exists: nothing at first, that folder once it has
  // been created.
  ASSERT_TRUE(test::write_file(dir_ / ".config" / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/\"\n"));
  EXPECT_EQ(pictures_dir(), std::nullopt);
  fs::create_directories(dir_ / "Pictures");
  EXPECT_EQ(pictures_dir(), dir_ / "Pictures");
}

TEST_F(DataDirTest, CreatePrivateDirectoriesUsesMode0700) {
  ASSERT_TRUE(create_private_directories(dir_ / "a" / "b").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving only the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(test::write_file(dir_ / "file", "x"));
  EXPECT_FALSE(create_private_directories(dir_ / "file" / "sub").ok());
}

struct SafePathCase {
  const char* name;
  std::string path;  // relative ones are made absolute under the fixture unless they start with '!'
  const char* message;  // nullptr = accepted
};

class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data" / "assets");
    ASSERT_TRUE(test::write_file(dir_ / "data" / "file.txt", "x"));
    fs::create_directory_symlink(dir_ / "data", dir_ / "linked-dir");
    fs::create_symlink(dir_ / "data" / "file.txt", dir_ / "data" / "linked-file");
    // A link that points to itself, so following it can never reach a file.
    fs::create_symlink(dir_ / "loop", dir_ / "loop");
  }
  TempDir dir_;
};

TEST_F(SafePathTest, Table) {
  const std::string base = dir_.path().string();
  // The NUL case passes an explicit length: "/data/a" is 7 bytes, the NUL is the 8th and "b" the
  // 9th. Without the length the string would end at the NUL and the case would test an ordinary
  // missing file.
  const SafePathCase cases[] = {
      {"existing file", base + "/data/file.txt", nullptr},
      {"missing tail", base + "/data/new/deeper/file.json", nullptr},
      {"root", "/", nullptr},
      {"relative", "data/file.txt", "路径必须是绝对路径且不能包含上级目录。"},
      {"empty", "", "路径必须是绝对路径且不能包含上级目录。"},
      {"parent component inside", base + "/data/assets/../file.txt", "路径必须是绝对路径且不能包含上级目录。"},
      {"parent component at end", base + "/data/..", "路径必须是绝对路径且不能包含上级目录。"},
      {"nul byte", base + std::string("/data/a\0b", 9), "路径必须是绝对路径且不能包含上级目录。"},
      {"below a linked folder", base + "/linked-dir/file.txt", "不支持符号链接或目录联接路径。"},
      {"linked folder with trailing slash", base + "/linked-dir/", "不支持符号链接或目录联接路径。"},
      {"linked file", base + "/data/linked-file", "不支持符号链接或目录联接路径。"},
      {"missing tail below a link", base + "/linked-dir/new/x", "不支持符号链接或目录联接路径。"},
      {"link loop", base + "/loop/x", "不支持符号链接或目录联接路径。"},
      {"below a regular file", base + "/data/file.txt/x", "检查文件路径失败：Not a directory (os error 20)"},
      {"dot components", base + "/./data/./file.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = ensure_safe_path(fs::path(c.path));
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace lumidra::config
