/*
 * Checks the start-up chores on real files in temporary folders: the sweep that deletes attachment
 * turn folders more than a day old, the record of the launched program, and the run that does
 * both. The sweep tests share a fixture that fixes the clock and stamps modification times, so
 * ages are exact and no test has to wait. A test builds a tree, sweeps it, then looks at the
 * returned status and at what is left on disk. A time has to be stamped after the last write to
 * that file or folder, because writing renews it.
 */
#include "lib/setup_chores.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "config/data_dir.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::lib {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::snapshot_dir;
using test::TempDir;
using test::write_file;

constexpr const char* kA = "0b6c3f7e-1d2a-4e5f-9a8b-7c6d5e4f3a21";
constexpr const char* kB = "1c7d4a8f-2e3b-4f60-8b9c-8d7e6f5a4b32";
// Same shape as the names above but in capitals: the sweep takes it for a turn, yet removing it is
// refused.
constexpr const char* kUpper = "2D8E5B9A-3F4C-4071-9CAD-9E8F7A6B5C43";

// Sets a file's (or folder's) modification time without following links.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Entry 0 is the access time, entry 1 the modification time. utimensat wants whole seconds plus
  // 0 to 999999999 nanoseconds, so t must not lie before 1970, where the remainder could be
  // negative.
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The members are public because the lambdas of the case table below reach them through a
// SweepTest&, which protected access from a derived test class would not allow.
class SweepTest : public ::testing::Test {
 public:
  SweepTest() {
    env.attachments_root = root;
    env.now = [this] { return now; };
    env.ensure_safe_path = [](const fs::path& p) { return config::ensure_safe_path(p); };
    env.remove_turn_dir = [](const fs::path& r, const std::string& n) { return remove_attachment_turn_dir(r, n); };
  }
  // A turn folder with one file, both last changed `age` ago.
  fs::path turn(const std::string& name, std::chrono::nanoseconds age) {
    fs::path f = root / name;
    write_file(f / "a.png", "x");
    set_mtime(f / "a.png", now - age);
    // The folder is stamped last: creating a.png in it renewed its time, while stamping a.png does
    // not.
    set_mtime(f, now - age);
    return f;
  }
  TempDir dir;
  // Built from dir, so it must stay declared after it. The folder does not exist until a test puts
  // something there.
  fs::path root = dir / "assets/assistant-attachments";
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'800'000'000s);
  SweepEnv env;
};

TEST_F(SweepTest, NoRootIsNoProblem) { EXPECT_TRUE(sweep_expired_attachment_turns(env).ok()); }

// In seconds the ages are 90000, 82800, 86400 and 86400 plus one nanosecond. An age equal to the
// limit of 86400 stays. The last case needs a file system that stores nanoseconds.
TEST_F(SweepTest, ExpiryIsStrictlyMoreThanADay) {
  turn(kA, 25h);
  turn(kB, 23h);
  std::string exact = "3e9f6cab-4a5d-4182-8dbe-af9a8b7c6d54";
  std::string tick = "4fa07dbc-5b6e-4293-9ecf-b0ab9c8d7e65";
  turn(exact, 86400s);
  turn(tick, 86400s + 1ns);
  ASSERT_TRUE(sweep_expired_attachment_turns(env).ok());
  EXPECT_FALSE(fs::exists(root / kA));
  EXPECT_TRUE(fs::exists(root / kB));
  EXPECT_TRUE(fs::exists(root / exact));
  EXPECT_FALSE(fs::exists(root / tick));
}

TEST_F(SweepTest, TheNewestFileKeepsAnOldFolder) {
  fs::path f = turn(kA, 30h);
  write_file(f / "b.png", "y");
  set_mtime(f / "b.png", now - 1h);
  // Adding b.png renewed the folder's time. Putting 30 hours back leaves b.png as the one recent
  // entry, so it alone has to keep the folder.
  set_mtime(f, now - 30h);
  fs::path future = turn(kB, 48h);
  // A time ahead of the clock gives an age of minus one hour, which must count as young.
  set_mtime(future / "a.png", now + 1h);
  set_mtime(future, now - 48h);
  ASSERT_TRUE(sweep_expired_attachment_turns(env).ok());
  EXPECT_TRUE(fs::exists(f));
  EXPECT_TRUE(fs::exists(future));
}

TEST_F(SweepTest, EmptyFolderIsJudgedByItsOwnTime) {
  fs::create_directories(root / kA);
  set_mtime(root / kA, now - 26h);
  ASSERT_TRUE(sweep_expired_attachment_turns(env).ok());
  EXPECT_FALSE(fs::exists(root / kA));
}

TEST_F(SweepTest, EntriesNotNamedLikeATurnAreLeftAlone) {
  fs::create_directories(root / "notes");
  set_mtime(root / "notes", now - 100h);
  write_file(root / "readme.txt", "x");
  // A matching name is not enough: a plain file is skipped without a problem, however old it is.
  write_file(root / kB, "a file named like a turn");
  set_mtime(root / kB, now - 100h);
  auto before = snapshot_dir(root);
  ASSERT_TRUE(sweep_expired_attachment_turns(env).ok());
  EXPECT_EQ(snapshot_dir(root), before);
}

TEST_F(SweepTest, ARefusedFolderStaysWithItsProblem) {
  struct Case {
    const char* what;
    std::function<void(SweepTest&)> setup;
    std::string message;
  } cases[] = {
      {"sub-folder",
       [](SweepTest& t) {
         // One hour is far from expired, so this refusal shows that the contents are judged
         // whether or not the turn is due for removal.
         t.turn(kA, 1h);
         fs::create_directories(t.root / kA / "inner");
       },
       "附件轮次目录中存在非普通文件，拒绝自动清理。"},
      {"link inside",
       [](SweepTest& t) {
         t.turn(kA, 30h);
         fs::create_symlink("/etc/hostname", t.root / kA / "l");
       },
       // The path check of the entry comes first and refuses the link.
       "不支持符号链接或目录联接路径。"},
      {"turn folder is a link",
       [](SweepTest& t) {
         fs::create_directories(t.dir / "elsewhere");
         fs::create_directories(t.root);
         fs::create_symlink(t.dir / "elsewhere", t.root / kA);
       },
       "不支持符号链接或目录联接路径。"},
      {"expired upper-case name", [](SweepTest& t) { t.turn(kUpper, 30h); }, "附件轮次编号必须使用规范 UUID。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases reuse kA, so each starts without a root. A link found in it is removed itself, not
    // the folder it points to.
    fs::remove_all(root);
    c.setup(*this);
    // Taken of the whole temporary folder and not just root, so a change inside the link's target,
    // elsewhere, would show too.
    auto before = snapshot_dir(dir.path());
    Status s = sweep_expired_attachment_turns(env);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(snapshot_dir(dir.path()), before);
  }
}

TEST_F(SweepTest, ARefusedFolderDoesNotKeepTheOthers) {
  // Whatever order the folder lists them in, the expired ones around the refused one go.
  const char* expired[] = {"5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "6b2c3d4e-5f60-4b7c-9d8e-0f1a2b3c4d5e",
                           "7c3d4e5f-6071-4c8d-8e9f-1a2b3c4d5e6f"};
  for (const char* name : expired) turn(name, 30h);
  turn(kA, 30h);
  fs::create_directories(root / kA / "inner");
  // Creating inner renewed the folder's time. With 30 hours restored it is as old as its
  // neighbours, so the refusal and not its age keeps it.
  set_mtime(root / kA, now - 30h);
  turn(kUpper, 30h);
  std::vector<std::string> problems;
  Status s = sweep_expired_attachment_turns(env, &problems);
  EXPECT_FALSE(s.ok());
  // The order of a folder listing is unspecified, so the problems are sorted before they are
  // compared. The two texts first differ at 目 and 编, whose UTF-8 bytes sort in that order.
  std::sort(problems.begin(), problems.end());
  EXPECT_EQ(problems, (std::vector<std::string>{"附件轮次目录中存在非普通文件，拒绝自动清理。", "附件轮次编号必须使用规范 UUID。"}));
  for (const char* name : expired) EXPECT_FALSE(fs::exists(root / name)) << name;
  EXPECT_TRUE(fs::exists(root / kA / "inner"));
  EXPECT_TRUE(fs::exists(root / kUpper));
}

// The capitals matter once removal is due: the same name gives a problem at 30 hours and none at
// one hour.
TEST_F(SweepTest, YoungUpperCaseFolderStays) {
  turn(kUpper, 1h);
  EXPECT_TRUE(sweep_expired_attachment_turns(env).ok());
  EXPECT_TRUE(fs::exists(root / kUpper));
}

TEST(LaunchRecord, FirstStartCreatesTheDataDirectoryAndTheRecord) {
  TempDir dir;
  fs::path data = dir / "home/.lumidra";
  auto create = [](const fs::path& p) { return config::create_private_directories(p); };
  ASSERT_TRUE(write_launch_record(data, "/opt/Lumidra \"x\"\\bin/lumidra", create));
  // The quotes and the backslash in the path come out escaped, as JSON requires.
  EXPECT_EQ(test::read_file(data / "desktop-launch.json"), R"({"exePath":"/opt/Lumidra \"x\"\\bin/lumidra"})");
  // Rewritten at every start, in place.
  ASSERT_TRUE(write_launch_record(data, "/usr/bin/lumidra", create));
  // This record is shorter than the first, so bytes left over from the old one would break the
  // match.
  EXPECT_EQ(test::read_file(data / "desktop-launch.json"), R"({"exePath":"/usr/bin/lumidra"})");
}

TEST(LaunchRecord, FailuresAreSkipped) {
  TempDir dir;
  auto create = [](const fs::path& p) { return config::create_private_directories(p); };
  // A folder where the record belongs, a link planted at its name, a file where the data directory belongs.
  fs::create_directories(dir / "a/desktop-launch.json");
  EXPECT_FALSE(write_launch_record(dir / "a", "/x", create));
  write_file(dir / "target", "keep");
  fs::create_directories(dir / "b");
  fs::create_symlink(dir / "target", dir / "b/desktop-launch.json");
  EXPECT_FALSE(write_launch_record(dir / "b", "/x", create));
  // The link was not written through: the file it points to still has its old text.
  EXPECT_EQ(test::read_file(dir / "target"), "keep");
  write_file(dir / "c", "file");
  EXPECT_FALSE(write_launch_record(dir / "c", "/x", create));
  // The byte 0xFF never occurs in UTF-8, so this path cannot stand in JSON text and the write
  // reports failure.
  EXPECT_FALSE(write_launch_record(dir / "d", std::string("/bad\xff"), create));
}

TEST(SetupChores, ASweepProblemIsOneLineOnStandardErrorAndTheRecordIsStillWritten) {
  TempDir dir;
  fs::path data = dir / ".lumidra";
  fs::path root = data / "assets/assistant-attachments";
  // The sub-folder x gets this turn refused at any age, so the test needs neither stamps nor a
  // fixed clock.
  write_file(root / kA / "x/y", "z");
  SetupEnv env;
  env.data_dir = data;
  env.exe_path = "/usr/bin/lumidra";
  env.create_dirs = [](const fs::path& p) { return config::create_private_directories(p); };
  env.sweep.attachments_root = root;
  env.sweep.ensure_safe_path = [](const fs::path& p) { return config::ensure_safe_path(p); };
  env.sweep.remove_turn_dir = remove_attachment_turn_dir;
  std::ostringstream err;
  run_setup_chores(env, err);
  EXPECT_EQ(err.str(), "助手附件过期清理失败：附件轮次目录中存在非普通文件，拒绝自动清理。\n");
  EXPECT_TRUE(fs::exists(data / "desktop-launch.json"));
}

}  // namespace
}  // namespace lumidra::lib
