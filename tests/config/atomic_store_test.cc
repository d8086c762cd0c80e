/*
 * Tests the layer that replaces JSON files without leaving half-written ones, and the guarded
 * reader that falls back when a file is damaged. A write prepares a temporary file, turns a sound
 * current file into the backup, and renames the new one into place; a failure must leave the
 * folder as it was. Small record types with their own codecs stand in for real data, one returning
 * its text whole and two streamed with their soundness checks counted. Reads try the file, the
 * backup and the spare in that order, under size limits.
 */
#include "config/atomic_store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::config {

// A stand-in record: sound when it is "{...}" (white space around allowed);
// its compact form drops that white space.
struct Braced {
  std::string body;
};

template <>
struct JsonCodec<Braced> {
  // Removes spaces from both ends, so " {spare} " is kept as "{spare}". That makes the stored body
  // the compact form, which the size limit tests rely on.
  static Result<Braced> parse(std::string_view bytes) {
    while (!bytes.empty() && bytes.front() == ' ') bytes.remove_prefix(1);
    while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
    // The length check comes first because a lone "{" would otherwise have to serve as both
    // opening and closing brace, and because front() and back() need a non-empty view.
    if (bytes.size() < 2 || bytes.front() != '{' || bytes.back() != '}') return make_error("not braced");
    return Braced{std::string(bytes)};
  }
  static Result<std::string> serialise(const Braced& record) {
    // One fixed body makes serialising fail on demand, so a test can check that nothing is created
    // before the text is ready.
    if (record.body == "{unserialisable}") return make_error("cannot serialise");
    return record.body;
  }
  static bool is_sound(std::string_view bytes) { return parse(bytes).ok(); }
};

// Free values written the way the stores write their records: streamed into
// the temporary file. Their soundness tests are counted; the second type
// takes only objects, so a file sound as one type may not be as the other.
struct AnyValue {
  json::Value value;
};
// Same content as AnyValue but a separate type, so it gets its own codec and its own memory of
// what was last written.
struct ObjectValue {
  json::Value value;
};

template <class R, bool kObjectsOnly>
struct CountedValueCodec {
  // Each instantiation has its own counter, so judging a file as ObjectValue does not raise the
  // count for AnyValue. It rises in is_sound alone; a direct parse leaves it as it is.
  static inline int judged = 0;
  static Result<std::string> serialise(const R& record) { return json::write(record.value); }
  // Writes the text piece by piece into the sink instead of building it whole, which is the path
  // the streamed tests are about.
  static void serialise_to(BlockSink& sink, const R& record) { json::write_to(sink, record.value); }
  static Result<R> parse(std::string_view bytes) {
    LUMIDRA_TRY(json::Value value, json::parse_bytes(bytes));
    // The one difference between the two codecs: "[1,2]" is sound for AnyValue and unsound for
    // ObjectValue.
    if (kObjectsOnly && !value.is_object()) return make_error("not an object");
    return R{std::move(value)};
  }
  static bool is_sound(std::string_view bytes) {
    ++judged;
    return parse(bytes).ok();
  }
};
template <>
struct JsonCodec<AnyValue> : CountedValueCodec<AnyValue, false> {};
template <>
struct JsonCodec<ObjectValue> : CountedValueCodec<ObjectValue, true> {};

namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory iterator gives entries in no set order, so sorting is what makes comparisons with
  // fixed lists possible.
  std::sort(names.begin(), names.end());
  return names;
}

// A .json name keeps its ending and gains a suffix, while another extension is swapped first, so
// data.txt gives data.json.bak. Only the last extension counts in a.b.json, and a leading dot as
// in .bashrc does not start an extension. One result is that data.txt and data.json would share a
// backup name.
TEST(JsonBackupPathsTest, ExtensionIsReplacedNotAppended) {
  struct Case {
    const char* file;
    const char* bak;
    const char* tmp;
  };
  const Case cases[] = {
      {"/d/index.json", "/d/index.json.bak", "/d/index.json.tmp"},
      {"/d/data.txt", "/d/data.json.bak", "/d/data.json.tmp"},
      {"/d/config", "/d/config.json.bak", "/d/config.json.tmp"},
      {"/d/.bashrc", "/d/.bashrc.json.bak", "/d/.bashrc.json.tmp"},
      {"/d/a.b.json", "/d/a.b.json.bak", "/d/a.b.json.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto paths = json_backup_paths(c.file);
    // The positions are fixed as file, backup, spare, the same order in which readers try them.
    EXPECT_EQ(paths[0], fs::path(c.file));
    EXPECT_EQ(paths[1], fs::path(c.bak));
    EXPECT_EQ(paths[2], fs::path(c.tmp));
  }
}

TEST(JsonBackupPathsTest, ExistsWhenAnyCandidateExists) {
  TempDir dir;
  fs::path p = dir / "index.json";
  EXPECT_FALSE(json_file_or_backup_exists(p));
  // The existence test follows links, so a link whose target is missing does not count as a
  // candidate.
  fs::create_symlink(dir / "nowhere", dir / "index.json.bak");
  EXPECT_FALSE(json_file_or_backup_exists(p)) << "a dangling link is absent";
  ASSERT_TRUE(test::write_file(dir / "index.json.tmp", "x"));
  EXPECT_TRUE(json_file_or_backup_exists(p));
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  Status write(const fs::path& p, std::string body) { return atomic_write_json(p, Braced{std::move(body)}); }
  TempDir dir_;
};

// Missing parent folders are made on the way. The file is readable and writable by its owner alone
// (0600) and the new folder is closed to others (0700); the mask 0777 strips the file type bits
// before comparing.
TEST_F(AtomicWriteTest, FirstWriteCreatesThePrivateFolderAndNoBackup) {
  fs::path p = dir_ / "new" / "folder" / "index.json";
  ASSERT_TRUE(write(p, "{first}").ok());
  EXPECT_EQ(test::read_file(p), "{first}");
  EXPECT_EQ(names_in(p.parent_path()), std::vector<std::string>{"index.json"});
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AtomicWriteTest, SecondWriteKeepsTheFirstAsBackup) {
  fs::path p = dir_ / "index.json";
  ASSERT_TRUE(write(p, "{first}").ok());
  ASSERT_TRUE(write(p, "{second}").ok());
  EXPECT_EQ(test::read_file(p), "{second}");
  EXPECT_EQ(test::read_file(dir_ / "index.json.bak"), "{first}");
  // The exact list also shows that the temporary file has gone after a successful write.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"index.json", "index.json.bak"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "index.json.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Files still held open by this process that no name reaches any more.
std::vector<std::string> held_unlinked_files_under(const fs::path& dir) {
  std::vector<std::string> held;
  // Each entry under /proc/self/fd is a link to what the descriptor has open, so this is specific
  // to Linux.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error-code overload is used because a descriptor may be closed between listing and
    // reading it, and that must not throw.
    fs::path target = fs::read_symlink(entry.path(), ec);
    // Linux adds " (deleted)" to the target once the last name is gone. Together with the path
    // prefix, this picks out files from the test folder that still take up disk space though no
    // name leads to them.
    if (!ec && target.native().rfind(dir.native(), 0) == 0 && target.native().ends_with(" (deleted)"))
      held.push_back(target.string());
  }
  return held;
}

// The backup a write replaces is freed after the write returns (its last
// close is left to another thread); no name is added for it meanwhile, and
// none of it is held once the frees are done.
TEST_F(AtomicWriteTest, ReplacedBackupIsFreedAfterTheWrite) {
  fs::path p = dir_ / "index.json";
  // One mebibyte between the braces, so a file of real size takes its turn as current file, as
  // backup and as the replaced backup.
  const std::string big = "{" + std::string(1 << 20, 'x') + "}";
  std::size_t written = 0;
  for (const std::string& body : {std::string("{first}"), big, std::string("{third}")}) {
    ASSERT_TRUE(write(p, body).ok());
    // The first write leaves one name and each later one leaves two. A third name would mean that
    // the replaced backup was moved aside under a visible name.
    EXPECT_EQ(names_in(dir_.path()).size(), ++written == 1 ? 1u : 2u);
  }
  EXPECT_EQ(test::read_file(dir_ / "index.json.bak"), big);
  EXPECT_EQ(test::read_file(p), "{third}");
  // The last close happens on another thread, so the descriptor check would race with it without
  // this wait.
  wait_for_replaced_files_freed();
  EXPECT_EQ(held_unlinked_files_under(dir_.path()), std::vector<std::string>{});
  // Once more with the big file going: the same set, and nothing left held.
  ASSERT_TRUE(write(p, "{fourth}").ok());
  // The fourth write pushes the big file out of the backup place and the fifth pushes out {third},
  // which leaves {fourth} as the backup.
  ASSERT_TRUE(write(p, "{fifth}").ok());
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"index.json", "index.json.bak"}));
  EXPECT_EQ(test::read_file(dir_ / "index.json.bak"), "{fourth}");
  wait_for_replaced_files_freed();
  EXPECT_EQ(held_unlinked_files_under(dir_.path()), std::vector<std::string>{});
}

// Renaming or linking the symlink itself would leave a backup that merely points elsewhere and
// changes with that file. The content is copied instead, and the link at the target is replaced by
// a plain file.
TEST_F(AtomicWriteTest, BackupOfALinkedFileIsAPlainCopy) {
  ASSERT_TRUE(test::write_file(dir_ / "elsewhere.json", "{outside}"));
  fs::create_symlink(dir_ / "elsewhere.json", dir_ / "index.json");
  ASSERT_TRUE(write(dir_ / "index.json", "{new}").ok());
  EXPECT_FALSE(fs::is_symlink(dir_ / "index.json.bak"));
  EXPECT_EQ(test::read_file(dir_ / "index.json.bak"), "{outside}");
  EXPECT_EQ(test::read_file(dir_ / "index.json"), "{new}");
  // The file the link pointed to is not touched, now or by later writes.
  ASSERT_TRUE(write(dir_ / "index.json", "{newer}").ok());
  EXPECT_EQ(test::read_file(dir_ / "elsewhere.json"), "{outside}");
  EXPECT_EQ(test::read_file(dir_ / "index.json.bak"), "{new}");
}

TEST_F(AtomicWriteTest, BackupDoesNotShareDataWithAnotherName) {
  ASSERT_TRUE(write(dir_ / "index.json", "{first}").ok());
  fs::create_hard_link(dir_ / "index.json", dir_ / "other-name.json");
  ASSERT_TRUE(write(dir_ / "index.json", "{second}").ok());
  // Edits the shared inode through its second name. Had the backup been made as a hard link to the
  // same file, it would now show the edited text instead of {first}.
  ASSERT_TRUE(test::write_file(dir_ / "other-name.json", "{edited in place}"));
  EXPECT_EQ(test::read_file(dir_ / "index.json.bak"), "{first}");
}

// The backup name comes from the path helper, so data.txt is backed up as data.json.bak, and
// readers using that helper will find it.
TEST_F(AtomicWriteTest, OtherExtensionIsReplacedForTheBackup) {
  fs::path p = dir_ / "data.txt";
  ASSERT_TRUE(write(p, "{1}").ok());
  ASSERT_TRUE(write(p, "{2}").ok());
  EXPECT_EQ(test::read_file(dir_ / "data.json.bak"), "{1}");
  EXPECT_FALSE(fs::exists(dir_ / "data.txt.bak"));
}

// The current file is checked for soundness before it may become the backup. Here "damaged" fails
// that check, so {good} stays in place while the target still receives the new text.
TEST_F(AtomicWriteTest, DamagedCurrentFileNeverOverwritesTheLastGoodBackup) {
  fs::path p = dir_ / "index.json";
  ASSERT_TRUE(write(p, "{good}").ok());
  ASSERT_TRUE(write(p, "{newer}").ok());  // backup: {good}
  ASSERT_TRUE(test::write_file(p, "damaged"));
  ASSERT_TRUE(write(p, "{after}").ok());
  EXPECT_EQ(test::read_file(p), "{after}");
  EXPECT_EQ(test::read_file(dir_ / "index.json.bak"), "{good}");
}

// A current file the caller vouches for is kept as the backup without its
// bytes being judged; one it does not vouch for is still judged.
TEST_F(AtomicWriteTest, VouchedCurrentFileBecomesTheBackupUnjudged) {
  fs::path p = dir_ / "index.json";
  ASSERT_TRUE(write(p, "{first}").ok());
  int judged = 0;
  // Counts its calls and otherwise decides as the Braced codec does, so the count shows whether
  // the current bytes were looked at.
  auto judge = [&](std::string_view bytes) {
    ++judged;
    return JsonCodec<Braced>::is_sound(bytes);
  };
  struct Case {
    const char* name;
    bool vouched;
    int judged;
  };
  for (Case c : {Case{"vouched", true, 0}, Case{"not vouched", false, 1}}) {
    SCOPED_TRACE(c.name);
    judged = 0;
    // The rounds share one target: the first backs up {first}, the second backs up {vouched}.
    // Reading the file beforehand gives the backup to expect in each.
    std::optional<std::string> before = test::read_file(p);
    ASSERT_TRUE(atomic_write_text(p, std::string("{") + c.name + "}", judge, nullptr, [&] { return c.vouched; }).ok());
    EXPECT_EQ(judged, c.judged);
    EXPECT_EQ(test::read_file(dir_ / "index.json.bak"), before);
    EXPECT_EQ(test::read_file(p), std::string("{") + c.name + "}");
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"index.json", "index.json.bak"}));
  }
}

// Vouched for but shared with another name: copied, not linked.
TEST_F(AtomicWriteTest, VouchedFileWithAnotherNameIsCopied) {
  ASSERT_TRUE(write(dir_ / "index.json", "{first}").ok());
  fs::create_hard_link(dir_ / "index.json", dir_ / "other-name.json");
  // Refuses every text, so a backup holding {first} can only come from the caller's vouching, not
  // from the soundness check.
  auto never = [](std::string_view) { return false; };
  ASSERT_TRUE(atomic_write_text(dir_ / "index.json", "{second}", never, nullptr, [] { return true; }).ok());
  // An edit through the other name must not reach the backup. Vouching covers the content, not
  // whether the inode is shared.
  ASSERT_TRUE(test::write_file(dir_ / "other-name.json", "{edited in place}"));
  EXPECT_EQ(test::read_file(dir_ / "index.json.bak"), "{first}");
  EXPECT_EQ(test::read_file(dir_ / "index.json"), "{second}");
}

// A non-empty folder in the backup's place cannot be replaced. The backup step comes before the
// new file goes in, so when it fails the target still holds {old}, and the temporary file is
// cleaned up.
TEST_F(AtomicWriteTest, FailedBackupLeavesTheFileUntouched) {
  fs::path p = dir_ / "index.json";
  ASSERT_TRUE(write(p, "{old}").ok());
  fs::create_directories(dir_ / "index.json.bak" / "blocker");
  auto before = test::snapshot_dir(dir_.path());
  Status status = write(p, "{new}");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("备份旧数据失败：", 0), 0u) << status.message();
  EXPECT_EQ(test::snapshot_dir(dir_.path()), before);
}

// Creating the folder fails because a plain file has its name. The message prefix names the step
// that failed, which is how these tests tell the failures apart.
TEST_F(AtomicWriteTest, ParentThatIsAFileFailsWithNothingChanged) {
  ASSERT_TRUE(test::write_file(dir_ / "projects", "a file"));
  auto before = test::snapshot_dir(dir_.path());
  Status status = write(dir_ / "projects" / "index.json", "{x}");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("创建本地数据目录失败：", 0), 0u) << status.message();
  EXPECT_EQ(test::snapshot_dir(dir_.path()), before);
}

// The temporary file already exists when the rename onto the non-empty folder fails, so the equal
// snapshots prove it was removed. The folder is no sound current file, so no backup appears
// either.
TEST_F(AtomicWriteTest, FailedReplaceRemovesTheTemporaryFile) {
  fs::path p = dir_ / "index.json";
  fs::create_directories(p / "occupied");
  auto before = test::snapshot_dir(dir_.path());
  Status status = write(p, "{x}");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("原子替换本地数据失败：", 0), 0u) << status.message();
  EXPECT_EQ(test::snapshot_dir(dir_.path()), before);
}

// A FIFO at the target is no sound current file: it is replaced without
// being waited on, and never becomes the backup.
TEST_F(AtomicWriteTest, FifoAtTheTargetIsReplacedWithoutWaiting) {
  fs::path p = dir_ / "index.json";
  ASSERT_TRUE(test::make_special_entry(p, test::SpecialEntry::kFifo));
  Status status;
  // Opening a FIFO for reading normally blocks until a writer arrives, so checking the current
  // file carelessly would hang here. The helper turns such a hang into a failed expectation.
  EXPECT_TRUE(test::returns_without_waiting([&] { status = write(p, "{x}"); }, {p}));
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"index.json"}));
  EXPECT_EQ(test::read_file(p), "{x}");
}

// Serialising comes before any folder is created, so the sub folder must not exist afterwards.
TEST_F(AtomicWriteTest, SerialiseFailureTouchesNothing) {
  Status status = write(dir_ / "sub" / "index.json", "{unserialisable}");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "序列化本地数据失败：cannot serialise");
  EXPECT_TRUE(test::snapshot_dir(dir_.path()).empty());
}

// Four threads write 25 times each to their own file in one shared folder, so their temporary
// files must not collide. In each file the last text ends in 24 and its backup in 23, and four
// files with a backup each make eight names.
TEST_F(AtomicWriteTest, ConcurrentWritersBothFinish) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Naming both the thread and the round means that text landing in the wrong file or out of
        // order is visible in the final contents.
        std::string body = "{" + std::to_string(t) + ":" + std::to_string(i) + "}";
        EXPECT_TRUE(write(dir_ / ("file" + std::to_string(t) + ".json"), body).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    std::string name = "file" + std::to_string(t);
    EXPECT_EQ(test::read_file(dir_ / (name + ".json")), "{" + std::to_string(t) + ":24}");
    EXPECT_EQ(test::read_file(dir_ / (name + ".json.bak")), "{" + std::to_string(t) + ":23}");
  }
  EXPECT_EQ(names_in(dir_.path()).size(), 8u) << "no temporary file is left";
}

// A broken lock has to stop the write before the folder x is made. The child exits with 2 if it
// could not take the lock to begin with, and with 1 if the refusal, its message or the untouched
// folder is not as expected.
TEST_F(AtomicWriteTest, BrokenLocalWriteLockRefusesEveryWrite) {
  // The lock is process-wide and stays broken: check it in a child process.
  EXPECT_EXIT(
      {
        {
          auto guard = local_write_lock().lock();
          if (!guard.ok()) std::_Exit(2);
          guard->mark_broken();
        }
        Status status = write(dir_ / "x" / "index.json", "{x}");
        bool untouched = !fs::exists(dir_ / "x");
        std::_Exit(!status.ok() && status.message() == "本地写入锁不可用" && untouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The two halves of a write: a prepared temporary file is all there is until
// it is committed, it goes with its object otherwise, and two prepared at
// once commit in turn with the usual backup.
TEST(PreparedWriteTest, OnlyACommitPutsTheFileInPlace) {
  TempDir dir;
  const fs::path p = dir / "sub" / "record.json";
  auto is_sound = [](std::string_view bytes) { return JsonCodec<Braced>::is_sound(bytes); };
  {
    Result<PreparedWrite> dropped = prepare_atomic_write(p, "{dropped}");
    ASSERT_TRUE(dropped.ok()) << dropped.message();
    // Preparing has already created the folder and put one temporary file in it, while the target
    // name is still free.
    ASSERT_EQ(names_in(p.parent_path()).size(), 1u);
    EXPECT_FALSE(fs::exists(p));
    // Moving hands over responsibility for the temporary file. When the block ends, the new owner
    // removes it, and the moved-from object must not interfere.
    PreparedWrite moved = std::move(dropped).value();
  }
  EXPECT_TRUE(names_in(p.parent_path()).empty());

  // Both are prepared before either is committed, so each needs its own temporary file. The commit
  // order decides the outcome: {second} ends up current, with {first} as its backup.
  Result<PreparedWrite> first = prepare_atomic_write(p, "{first}");
  Result<PreparedWrite> second = prepare_atomic_write(p, "{second}");
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(commit_atomic_write(std::move(first).value(), is_sound).ok());
  EXPECT_EQ(test::read_file(p), "{first}");
  ASSERT_TRUE(commit_atomic_write(std::move(second).value(), is_sound).ok());
  EXPECT_EQ(test::read_file(p), "{second}");
  EXPECT_EQ(test::read_file(dir / "sub" / "record.json.bak"), "{first}");
  EXPECT_EQ(names_in(p.parent_path()), (std::vector<std::string>{"record.json", "record.json.bak"}));

  ASSERT_TRUE(test::write_file(dir / "blocker", "a file"));
  // The parent name is taken by a plain file, so preparing itself fails and there is nothing to
  // commit.
  Result<PreparedWrite> refused = prepare_atomic_write(dir / "blocker" / "record.json", "{x}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("创建本地数据目录失败：", 0), 0u) << refused.message();
}

class StreamedWriteTest : public ::testing::Test {
 protected:
  static Status write(const fs::path& p, json::Value v) { return atomic_write_json(p, AnyValue{std::move(v)}); }
  static Status write_object(const fs::path& p, json::Value v) {
    return atomic_write_json(p, ObjectValue{std::move(v)});
  }
  // Reads the counter for AnyValue; checks made while writing an ObjectValue are not included.
  static int& judged() { return JsonCodec<AnyValue>::judged; }
  TempDir dir_;
};

// Texts larger than the file's blocks and than the distance at which the
// disk is asked to start writing arrive whole and unchanged.
TEST_F(StreamedWriteTest, FileHoldsTheCompactTextWithTheUsualFileSet) {
  fs::path p = dir_ / "new" / "skill-workspace.json";
  json::Value first = json::Value::object({{"a", "x"}});
  json::Value big = json::Value::array();
  for (int i = 0; i < 60000; ++i)
    big.push_back(json::Value::object({{"id", i}, {"text", std::string(90, 'a' + i % 26) + "\n\""}}));
  // Guards the premise of the test. The strings alone take at least 60000 * 94 = 5,640,000 bytes,
  // counting 90 letters and two escapes of two bytes each, which is more than the 5,242,880
  // required.
  ASSERT_GT(json::to_compact(big).size(), std::size_t{5} << 20);
  ASSERT_TRUE(write(p, first).ok());
  EXPECT_EQ(test::read_file(p), json::to_compact(first));
  EXPECT_EQ(names_in(p.parent_path()), std::vector<std::string>{"skill-workspace.json"});
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(write(p, big).ok());
  // The letters change from one record to the next, so a block that was lost, repeated or written
  // out of place would change the text.
  EXPECT_EQ(test::read_file(p), json::to_compact(big));
  EXPECT_EQ(test::read_file(dir_ / "new" / "skill-workspace.json.bak"), json::to_compact(first));
  EXPECT_EQ(names_in(p.parent_path()).size(), 2u) << "no temporary file is left";
}

// The writer's own last write of a type, unchanged since, becomes the backup
// without being judged; a file changed since (in place or replaced) or
// written as another type is judged again, so a damaged one still
// never replaces the last good backup.
TEST_F(StreamedWriteTest, OwnLastWriteIsVouchedOnlyWhileUnchangedAndOfItsType) {
  fs::path p = dir_ / "skill-workspace.json";
  fs::path bak = dir_ / "skill-workspace.json.bak";
  ASSERT_TRUE(write(p, json::Value::object({{"n", 1}})).ok());
  // The first write had no current file to judge; resetting here makes the counts below
  // independent of it and of earlier tests.
  judged() = 0;
  ASSERT_TRUE(write(p, json::Value::object({{"n", 2}})).ok());
  EXPECT_EQ(judged(), 0);
  EXPECT_EQ(test::read_file(bak), "{\"n\":1}");

  // Damaged in place: judged, refused as the backup.
  ASSERT_TRUE(test::write_file(p, "{\"n\":"));
  ASSERT_TRUE(write(p, json::Value::object({{"n", 3}})).ok());
  EXPECT_EQ(judged(), 1);
  EXPECT_EQ(test::read_file(bak), "{\"n\":1}");
  EXPECT_EQ(test::read_file(p), "{\"n\":3}");

  // Sound as a free value, not as the object-only type: not its backup.
  ASSERT_TRUE(write(p, json::Value::array({1, 2})).ok());
  EXPECT_EQ(test::read_file(bak), "{\"n\":3}");
  // The array was last written as AnyValue, so that vouching does not carry over to ObjectValue.
  // Its codec judges the array and refuses it, and {"n":3} stays as the backup.
  ASSERT_TRUE(write_object(p, json::Value::object({{"n", 4}})).ok());
  EXPECT_EQ(test::read_file(bak), "{\"n\":3}");
  EXPECT_EQ(test::read_file(p), "{\"n\":4}");

  // Replaced by another program with a sound file: judged and kept.
  ASSERT_TRUE(test::write_file(dir_ / "other.json", "{\"n\":\"edited\"}"));
  // A rename puts a different file under the same name. Its content is sound, so it is judged once
  // and then accepted as the backup, unlike the damaged text earlier.
  fs::rename(dir_ / "other.json", p);
  judged() = 0;
  ASSERT_TRUE(write(p, json::Value::object({{"n", 5}})).ok());
  EXPECT_EQ(judged(), 1);
  EXPECT_EQ(test::read_file(bak), "{\"n\":\"edited\"}");
}

// The temporary file is written before the lock is taken; the failures after
// it leave the file set as it was, with the same messages as ever.
TEST_F(StreamedWriteTest, FailuresLeaveTheFileSetAsItWas) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the arranging lambdas capture nothing; they
    // receive the fresh folder as their argument.
    void (*arrange)(const fs::path& dir);
    fs::path relative;
    const char* prefix;
  } cases[] = {
      {"parent is a file", [](const fs::path& d) { ASSERT_TRUE(test::write_file(d / "sub", "a file")); },
       "sub/skill-workspace.json", "创建本地数据目录失败："},
      {"backup blocked",
       [](const fs::path& d) {
         // There must be a sound current file first, since without one no backup would be
         // attempted and the blocked name would go unnoticed.
         ASSERT_TRUE(atomic_write_json(d / "skill-workspace.json", AnyValue{json::Value(1)}).ok());
         fs::create_directories(d / "skill-workspace.json.bak" / "blocker");
       },
       "skill-workspace.json", "备份旧数据失败："},
      {"target is a folder", [](const fs::path& d) { fs::create_directories(d / "skill-workspace.json" / "x"); },
       "skill-workspace.json", "原子替换本地数据失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.arrange(dir.path());
    // Taken after arranging, so the comparison covers just what the failing write did, including a
    // temporary file it might have left behind.
    auto before = test::snapshot_dir(dir.path());
    Status status = write(dir.path() / c.relative, json::Value::object({{"k", "v"}}));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message().rfind(c.prefix, 0), 0u) << status.message();
    EXPECT_EQ(test::snapshot_dir(dir.path()), before);
  }
}

// Streaming creates its temporary file ahead of taking the lock, so a broken lock has to be
// noticed earlier still. Otherwise the folder x would remain after a refused write.
TEST_F(StreamedWriteTest, BrokenLocalWriteLockRefusesBeforeAnythingIsCreated) {
  EXPECT_EXIT(
      {
        {
          auto guard = local_write_lock().lock();
          if (!guard.ok()) std::_Exit(2);
          guard->mark_broken();
        }
        Status status = write(dir_ / "x" / "skill-workspace.json", json::Value(1));
        bool untouched = !fs::exists(dir_ / "x");
        std::_Exit(!status.ok() && status.message() == "本地写入锁不可用" && untouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class GuardedReadTest : public ::testing::Test {
 protected:
  // Two separate limits: file_cap bounds the bytes on disk and json_cap the compact form. The
  // defaults are far above the texts used here, so a test that sets neither is unaffected by them.
  Result<std::optional<Braced>> read(std::uint64_t file_cap = 1024, std::uint64_t json_cap = 1024) {
    return read_json_guarded<Braced>(dir_ / "index.json", "项目索引", file_cap, json_cap);
  }
  void put(const char* name, std::string_view bytes) { ASSERT_TRUE(test::write_file(dir_ / name, bytes)); }
  // Folds the three outcomes into one string: refused with its message, absent, or the accepted
  // body. Absence is a success without a value and must stay distinct from a refusal, since a
  // caller may start afresh only in the first case.
  std::string accepted(Result<std::optional<Braced>> result) {
    if (!result.ok()) return "refused: " + result.message();
    if (!result->has_value()) return "absent";
    return (*result)->body;
  }
  TempDir dir_;
};

constexpr const char* kRefusal = "refused: 项目索引损坏、过大或没有可用备份；已停止写入以保护现有数据。";

TEST_F(GuardedReadTest, NothingPresentIsAbsence) { EXPECT_EQ(accepted(read()), "absent"); }

// Both later candidates are sound, so the result also shows that the backup is preferred to the
// spare.
TEST_F(GuardedReadTest, DamagedFileFallsBackToTheBackup) {
  put("index.json", "damaged");
  put("index.json.bak", "{backup}");
  put("index.json.tmp", "{spare}");
  EXPECT_EQ(accepted(read()), "{backup}");
}

TEST_F(GuardedReadTest, OnlyTheSpareCandidate) {
  put("index.json.tmp", " {spare} ");
  EXPECT_EQ(accepted(read()), "{spare}");
}

// The linked file holds sound content, so the refusal comes from the link itself. It counts as a
// candidate that is present but unusable, not as absence.
TEST_F(GuardedReadTest, SymlinkedCandidateIsSkipped) {
  put("real.json", "{real}");
  fs::create_symlink(dir_ / "real.json", dir_ / "index.json");
  EXPECT_EQ(accepted(read()), kRefusal);
}

TEST_F(GuardedReadTest, SpecialEntriesAreSkippedWithoutWaiting) {
  for (test::SpecialEntry kind : test::kSpecialEntries) {
    SCOPED_TRACE(test::special_entry_name(kind));
    // Entries from the previous round may be folders, so a plain remove might not be enough before
    // the next kind is made.
    fs::remove_all(dir_ / "index.json");
    fs::remove_all(dir_ / "index.json.bak");
    ASSERT_TRUE(test::make_special_entry(dir_ / "index.json", kind));
    ASSERT_TRUE(test::make_special_entry(dir_ / "index.json.bak", kind));
    put("index.json.tmp", "{spare}");
    std::string got;
    EXPECT_TRUE(test::returns_without_waiting([&] { got = accepted(read()); },
                                              {dir_ / "index.json", dir_ / "index.json.bak"}));
    EXPECT_EQ(got, "{spare}");
    // Without the spare just the two special entries remain. The answer must now be a refusal,
    // because something is there even though it cannot be read.
    fs::remove(dir_ / "index.json.tmp");
    EXPECT_TRUE(test::returns_without_waiting([&] { got = accepted(read()); },
                                              {dir_ / "index.json", dir_ / "index.json.bak"}));
    EXPECT_EQ(got, kRefusal);
  }
}

TEST_F(GuardedReadTest, AllDamagedIsRefusedAndNothingChanges) {
  put("index.json", "x");
  put("index.json.bak", "y");
  fs::create_directories(dir_ / "index.json.tmp");
  auto before = test::snapshot_dir(dir_.path());
  EXPECT_EQ(accepted(read()), kRefusal);
  EXPECT_EQ(test::snapshot_dir(dir_.path()), before);
}

// The cap is inclusive: two braces and 98 letters make 100 bytes, accepted at 100 and refused at
// 99. An oversized file is treated like a damaged one, so a small backup then takes its place.
TEST_F(GuardedReadTest, FileCapAndCapPlusOne) {
  std::string at_cap = "{" + std::string(98, 'a') + "}";  // 100 bytes
  put("index.json", at_cap);
  EXPECT_EQ(accepted(read(100)), at_cap);
  EXPECT_EQ(accepted(read(99)), kRefusal);
  put("index.json.bak", "{small}");
  EXPECT_EQ(accepted(read(99)), "{small}");
}

// The file is 11 bytes long with its spaces, far below the file cap, but the second limit measures
// "{abc}". Five bytes pass a limit of 5 and fail a limit of 4.
TEST_F(GuardedReadTest, CompactFormOverTheJsonCapCountsAsDamaged) {
  put("index.json", "   {abc}   ");  // compact form is 5 bytes
  EXPECT_EQ(accepted(read(1024, 5)), "{abc}");
  EXPECT_EQ(accepted(read(1024, 4)), kRefusal);
}

}  // namespace
}  // namespace lumidra::config
