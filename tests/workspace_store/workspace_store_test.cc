/*
 * Follows the workspace file through load and save, with a recovery state shared between the two.
 * A load tries the file, then its sibling copies, and otherwise answers with a read-only default;
 * it records in the state whether saves are allowed and whether the original must be kept. A save
 * consults that state, so the order of calls decides its outcome. The tests damage, remove or
 * replace files between calls, and check warnings, messages and the exact bytes on disk.
 */
#include "workspace_store/workspace_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/sha256.h"
#include "json/value.h"
#include "workspace/workspace.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workspace_store/builtin_standards.h"
#include "workspace_store/workspace_codec.h"

namespace lumidra::workspace_store {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::snapshot_dir;
using test::TempDir;
using test::write_file;

// Pins the default document byte for byte. commands_test.cc expects the same digest for the reply
// of the load command.
constexpr std::string_view kFirstStartSha = "0bb24f1d15831ccd3a62bae8233ac79a0f507d47e606826644d816bdd9cf5c0c";

// Sets just the id and a name. The name has non-ASCII characters, so the byte comparisons below
// also cover UTF-8 text.
workspace::StandardRecord standard(std::string id) {
  workspace::StandardRecord r;
  r.id = id;
  r.name = "名称 " + id;
  return r;
}

WorkspaceData doc_with(std::string id) {
  WorkspaceData d;
  d.standards = {standard(std::move(id))};
  return d;
}

// Expected bytes come from the real writer, so comparisons with it show which document was stored.
// The format itself is held by the pinned digest and the literal checks.
std::string text_of(const WorkspaceData& d) { return write_workspace_compact(d); }

// Finds the preserved originals by prefix, because the rest of the name differs from copy to copy.
std::vector<fs::path> recovery_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("workspace.json.recovery-")) out.push_back(e.path());
  }
  return out;
}

// `load` and `save` share `state_`, so a save in a test sees what the previous load found. Each
// test gets a new fixture and with it a fresh directory and state.
class Store : public ::testing::Test {
 protected:
  WorkspaceData load() { return get_workspace_data_blocking(file_, state_); }
  Status save(const WorkspaceData& d) { return save_workspace_data_blocking(d, file_, state_); }
  // `sibling("json.bak")` is "workspace.json.bak" in the same directory.
  fs::path sibling(std::string_view ext) const { return dir_ / ("workspace." + std::string(ext)); }

  TempDir dir_;
  fs::path file_ = dir_ / "workspace.json";
  WorkspaceRecoveryState state_;
};

TEST_F(Store, FirstStartWritesTheDefaultWorkspaceWithBothBuiltins) {
  WorkspaceData got = load();
  EXPECT_FALSE(got.workspace_warning);
  EXPECT_FALSE(got.workspace_read_only);
  ASSERT_EQ(got.standards.size(), 2u);
  auto bytes = read_file(file_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 3103u);
  EXPECT_EQ(sha256_hex(*bytes), kFirstStartSha);
  // A first start that was written successfully counts as a clean load, so a save is accepted
  // right away.
  EXPECT_TRUE(save(doc_with("mine")).ok());
}

TEST_F(Store, FirstStartCreatesTheDataDirectory) {
  fs::path nested = dir_ / "home" / ".lumidra" / "workspace.json";
  WorkspaceData got = get_workspace_data_blocking(nested, state_);
  EXPECT_FALSE(got.workspace_read_only);
  EXPECT_EQ(sha256_hex(read_file(nested).value_or("")), kFirstStartSha);
}

TEST_F(Store, AFailedFirstWriteIsReadOnlyAndRefusesSaves) {
  // A regular file stands where a directory is needed, so creating the data folder fails whatever
  // the user's permissions are.
  ASSERT_TRUE(write_file(dir_ / "blocker", "a file where the data folder should be"));
  fs::path file = dir_ / "blocker" / "workspace.json";
  WorkspaceData got = get_workspace_data_blocking(file, state_);
  EXPECT_TRUE(got.workspace_read_only);
  ASSERT_TRUE(got.workspace_warning);
  EXPECT_TRUE(got.workspace_warning->starts_with("本地工作区初始化失败，已停止保存：")) << *got.workspace_warning;
  // The built-in standards are still shown although nothing could be stored. The read-only flag
  // and the refused save keep this substitute from being taken for the user's data.
  EXPECT_EQ(got.standards.size(), 2u);
  EXPECT_EQ(save_workspace_data_blocking(doc_with("x"), file, state_).message(), kNotYetRead);
}

TEST_F(Store, DamagedFileLoadsFromBackupAndIsKeptUntilASave) {
  // The array is cut off, so the main file cannot be parsed and the load has to fall back to the
  // backup.
  const std::string damaged = "{\"standards\":[";
  const std::string good = text_of(doc_with("from-bak"));
  ASSERT_TRUE(write_file(file_, damaged));
  ASSERT_TRUE(write_file(sibling("json.bak"), good));
  auto before = snapshot_dir(dir_.path());

  WorkspaceData got = load();
  EXPECT_EQ(got.workspace_warning, std::string(kRestoredWarning));
  EXPECT_FALSE(got.workspace_read_only);
  ASSERT_EQ(got.standards.size(), 1u);
  EXPECT_EQ(got.standards[0].id, "from-bak");
  EXPECT_EQ(snapshot_dir(dir_.path()), before);  // nothing rewritten, nothing copied

  // The load left the damaged file in place. The first save copies it to a recovery name before
  // replacing it, so the unreadable original can still be examined later.
  ASSERT_TRUE(save(doc_with("first")).ok());
  auto copies = recovery_copies(dir_.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), damaged);
  std::string suffix = copies[0].filename().string().substr(std::string("workspace.json.recovery-").size());
  EXPECT_EQ(suffix.size(), 36u);
  EXPECT_EQ(read_file(file_), text_of(doc_with("first")));
  EXPECT_EQ(read_file(sibling("json.bak")), good);  // a damaged file never overwrites the backup

  // The main file is readable again, so this save adds no recovery copy and moves the previous
  // document, "first", into the backup.
  ASSERT_TRUE(save(doc_with("second")).ok());  // a plain write now
  EXPECT_EQ(recovery_copies(dir_.path()).size(), 1u);
  EXPECT_EQ(read_file(sibling("json.bak")), text_of(doc_with("first")));
}

TEST_F(Store, MissingFileLoadsFromTemporaryCopyAndSavesWithoutRecoveryCopy) {
  // With neither a main file nor a backup, the temporary copy is the remaining source. The load
  // reports the restore but leaves the main file missing until a save.
  ASSERT_TRUE(write_file(sibling("json.tmp"), text_of(doc_with("from-tmp"))));
  WorkspaceData got = load();
  EXPECT_EQ(got.workspace_warning, std::string(kRestoredWarning));
  EXPECT_EQ(got.standards.at(0).id, "from-tmp");
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_TRUE(save(doc_with("saved")).ok());
  // There was no original file to preserve, so the save after a restore adds no recovery copy.
  EXPECT_TRUE(recovery_copies(dir_.path()).empty());
  EXPECT_EQ(read_file(file_), text_of(doc_with("saved")));
}

// Each case has a main file that cannot be read as a workspace, next to a backup that is also
// refused, so no source is left and the load answers with the read-only default.
TEST_F(Store, NoReadableCopyIsReadOnlyAndEverySaveIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"empty file", [](const fs::path& f) { ASSERT_TRUE(write_file(f, "")); }},
      {"not JSON", [](const fs::path& f) { ASSERT_TRUE(write_file(f, "not json")); }},
      {"trailing data", [](const fs::path& f) { ASSERT_TRUE(write_file(f, "{} {}")); }},
      {"folder named workspace.json", [](const fs::path& f) { fs::create_directory(f); }},
      {"FIFO named workspace.json", [](const fs::path& f) { ASSERT_TRUE(test::make_special_entry(f, test::SpecialEntry::kFifo)); }},
      {"symlink loop", [](const fs::path& f) { fs::create_symlink(f.filename(), f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir / "workspace.json";
    WorkspaceRecoveryState state;
    c.make(file);
    // The text is valid JSON, but a null where a list belongs makes it invalid as a workspace. A
    // backup that merely parses must not be accepted.
    ASSERT_TRUE(write_file(dir / "workspace.json.bak", "{\"history\":null}"));  // damaged too
    auto before = snapshot_dir(dir.path());

    WorkspaceData got;
    // The FIFO case could block in open, so the load runs under the helper that checks it returns
    // without waiting.
    EXPECT_TRUE(test::returns_without_waiting([&] { got = get_workspace_data_blocking(file, state); }, {file}));
    EXPECT_TRUE(got.workspace_read_only);
    EXPECT_EQ(got.workspace_warning, std::string(kReadOnlyWarning));
    EXPECT_EQ(got.standards.size(), 2u);
    // Repeating the save shows that a refused attempt does not clear the refusal. Another load has
    // to do that.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(save_workspace_data_blocking(doc_with("x"), file, state).message(), kNotYetRead);
    }
    EXPECT_EQ(snapshot_dir(dir.path()), before);  // ".bak" byte-identical, nothing new
  }
}

TEST_F(Store, ALoadThatReadsAgainLiftsTheRefusal) {
  ASSERT_TRUE(write_file(file_, "damaged"));
  EXPECT_TRUE(load().workspace_read_only);
  EXPECT_EQ(save(doc_with("x")).message(), kNotYetRead);
  ASSERT_TRUE(write_file(file_, text_of(doc_with("repaired"))));
  // The refusal is tied to the last load, not to the process: once the file reads cleanly, the
  // state is reset and saves work again.
  WorkspaceData got = load();
  EXPECT_FALSE(got.workspace_read_only);
  EXPECT_FALSE(got.workspace_warning);
  EXPECT_TRUE(save(doc_with("x")).ok());
}

TEST_F(Store, AFileDamagedAfterACleanLoadStopsSaves) {
  ASSERT_TRUE(write_file(file_, text_of(doc_with("clean"))));
  load();
  // This is well-formed JSON with a number where the id should be text, so it is the document
  // check that fails and not the parser.
  ASSERT_TRUE(write_file(file_, "{\"standards\":[{\"id\":1}]}"));
  auto before = snapshot_dir(dir_.path());
  // A save reads the current file again before replacing it. Finding it damaged also withdraws the
  // permission to save, which is why the second attempt gets the message for a workspace not yet
  // read.
  EXPECT_EQ(save(doc_with("x")).message(), kCurrentUnreadable);
  EXPECT_EQ(save(doc_with("x")).message(), kNotYetRead);
  EXPECT_EQ(snapshot_dir(dir_.path()), before);
}

// The temporary file of a save killed mid-way (from before this process)
// goes with the next load; the document and one of this process stay.
TEST_F(Store, ALoadRemovesTheTemporaryFileOfAKilledSave) {
  ASSERT_TRUE(write_file(file_, text_of(doc_with("kept"))));
  const fs::path stale = dir_ / "workspace.json.5b1f0c6e-1d2a-4b3c-8d4e-9f0a1b2c3d4e.tmp";
  const fs::path fresh = dir_ / "workspace.json.6b1f0c6e-1d2a-4b3c-8d4e-9f0a1b2c3d4e.tmp";
  ASSERT_TRUE(write_file(stale, "partial"));
  ASSERT_TRUE(write_file(fresh, "partial"));
  const auto hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
  // The two entries are the access and modification times, both set one hour back. The file names
  // follow the same pattern, so age alone separates the stale file from the fresh one.
  const timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  EXPECT_EQ(load().standards[0].id, "kept");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(Store, AllFilesDeletedWhileRunningSavesAFreshFile) {
  load();
  // A file that has gone missing after a clean load is not treated as damage: the save writes a
  // new one and has no original to keep.
  fs::remove(file_);
  ASSERT_TRUE(save(doc_with("fresh")).ok());
  EXPECT_EQ(read_file(file_), text_of(doc_with("fresh")));
  EXPECT_TRUE(recovery_copies(dir_.path()).empty());
}

TEST_F(Store, EmptyStandardsAreSeededAndWrittenOnlyFromTheFileItself) {
  // There are no standards in this file, so the load adds the built-in ones and writes them back.
  // The known task id shows that the rest of the document survives that rewrite.
  ASSERT_TRUE(write_file(file_, "{\"knownTaskIds\":[\"k\"],\"schemaVersion\":7}"));
  WorkspaceData got = load();
  EXPECT_EQ(got.schema_version, 2u);
  EXPECT_EQ(got.standards.size(), 2u);
  auto written = read_workspace_bytes(read_file(file_).value_or(""));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->standards.size(), 2u);
  EXPECT_EQ(written->known_task_ids, (std::vector<std::string>{"k"}));

  TempDir other;
  WorkspaceRecoveryState state;
  fs::path file = other / "workspace.json";
  ASSERT_TRUE(write_file(file, "oops"));
  // Here the empty document comes from the backup. The reply gets the built-in standards, but the
  // disk stays as it was, because writing now would replace the damaged original before it is
  // preserved.
  ASSERT_TRUE(write_file(other / "workspace.json.bak", "{}"));
  auto before = snapshot_dir(other.path());
  got = get_workspace_data_blocking(file, state);
  EXPECT_EQ(got.standards.size(), 2u);
  EXPECT_EQ(got.workspace_warning, std::string(kRestoredWarning));
  EXPECT_EQ(snapshot_dir(other.path()), before);
}

TEST_F(Store, SchemaVersionIsStoredAsSentAndRepliedAsTwo) {
  load();
  // As the command reads its argument: the two reply-only members are dropped.
  auto d = workspace::read_value<WorkspaceData>(json::Value::object(
      {{"schemaVersion", 7}, {"workspaceReadOnly", true}, {"workspaceWarning", "not stored"}}));
  ASSERT_TRUE(d.ok()) << d.message();
  ASSERT_TRUE(save(*d).ok());
  auto stored = read_file(file_).value_or("");
  EXPECT_NE(stored.find("\"schemaVersion\":7"), std::string::npos);
  EXPECT_EQ(stored.find("not stored"), std::string::npos);
  EXPECT_TRUE(stored.ends_with("\"workspaceReadOnly\":false}"));
  EXPECT_EQ(load().schema_version, 2u);
}

TEST_F(Store, RecoveryCopyAndExistenceFailuresStopTheSave) {
  // A folder where the file should be, restored from ".bak": the copy fails.
  fs::create_directory(file_);
  // The readable backup makes the load succeed and marks the original for preservation. The save
  // then has to copy it first, which fails for a folder, so the save stops before replacing
  // anything.
  ASSERT_TRUE(write_file(sibling("json.bak"), text_of(doc_with("b"))));
  EXPECT_EQ(load().workspace_warning, std::string(kRestoredWarning));
  Status s = save(doc_with("x"));
  EXPECT_TRUE(s.message().starts_with("保留原始工作区失败，已停止保存：")) << s.message();
  EXPECT_TRUE(fs::is_directory(file_));

  // A link loop, restored from ".bak": its existence cannot be told.
  TempDir other;
  WorkspaceRecoveryState state;
  fs::path file = other / "workspace.json";
  // The link points to itself, so a lookup can report neither presence nor absence. The save must
  // not treat that as a missing file and write over it.
  fs::create_symlink("workspace.json", file);
  ASSERT_TRUE(write_file(other / "workspace.json.bak", text_of(doc_with("b"))));
  get_workspace_data_blocking(file, state);
  auto before = snapshot_dir(other.path());
  s = save_workspace_data_blocking(doc_with("x"), file, state);
  EXPECT_TRUE(s.message().starts_with("验证原工作区失败：")) << s.message();
  EXPECT_EQ(snapshot_dir(other.path()), before);
}

TEST_F(Store, ABrokenRecoveryLockStopsSavesButNotLoads) {
  ASSERT_TRUE(write_file(file_, text_of(doc_with("a"))));
  {
    // The guard lives in its own block so that the lock is released before the load below takes it
    // again.
    auto guard = state_.mutex().lock_even_if_broken();
    guard.mark_broken();
  }
  // Loading gets past a broken lock and still returns the document. Saving depends on the state
  // behind the lock being correct, so it is refused and the file stays unchanged.
  EXPECT_EQ(load().standards.at(0).id, "a");
  EXPECT_EQ(save(doc_with("b")).message(), "工作区恢复状态不可用，已停止保存。");
  EXPECT_EQ(read_file(file_), text_of(doc_with("a")));
}

TEST_F(Store, TheRepairHookRunsOnEveryOutcome) {
  int calls = 0;
  AfterLoad hook = [&](WorkspaceData& d) {
    ++calls;
    d.known_task_ids.push_back("seen");
  };
  // The hook gets the document by reference before it is returned, so its changes appear in the
  // reply. This first call covers a first start.
  EXPECT_EQ(get_workspace_data_blocking(file_, state_, hook).known_task_ids.back(), "seen");
  ASSERT_TRUE(write_file(file_, "x"));
  // The second outcome is a file with no readable copy: the hook also runs on the read-only
  // default.
  EXPECT_TRUE(get_workspace_data_blocking(file_, state_, hook).workspace_read_only);
  EXPECT_EQ(calls, 2);
}

// The store keeps one text buffer across saves: a save after a larger one,
// or into a buffer far larger than needed, writes exactly its own document.
TEST_F(Store, SavesReusingTheTextBufferWriteExactlyTheirDocument) {
  load();
  WorkspaceData large = doc_with("large");
  large.standards.front().summary = std::string(300000, 'x');
  // Sizes alternate so that a short document follows a 300000-character one twice. Leftover bytes
  // from the longer text would make the file differ.
  const WorkspaceData docs[] = {large, doc_with("small"), large, doc_with("again")};
  for (const WorkspaceData& d : docs) {
    ASSERT_TRUE(save(d).ok());
    EXPECT_EQ(read_file(file_), text_of(d));
  }
}

TEST(WriteWorkspaceCompactInto, ReplacesWhateverTheBufferHeld) {
  WorkspaceData d = doc_with("a");
  const std::string expected = write_workspace_compact(d);
  // `held` is the old content, `reserve` the capacity asked for and `hint` the expected size
  // passed to the writer. None of them may influence the text produced.
  struct Case {
    std::string held;
    std::size_t reserve;
    std::size_t hint;
  };
  const Case cases[] = {
      {"", 0, 0},
      {std::string(100000, 'z'), 0, expected.size()},
      {"short", 8u << 20, expected.size()},
      {std::string(expected.size() * 3, 'q'), 0, 0},
  };
  for (const Case& c : cases) {
    std::string out = c.held;
    // A reserve of 0 leaves a longer buffer at its size. The case with 8u << 20 gives the buffer 8
    // MiB of capacity, far beyond what the document needs.
    out.reserve(c.reserve);
    write_workspace_compact_into(out, d, c.hint);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(write_workspace_compact(d, c.hint), expected);
  }
}

// The key is made absolute but not normalized: ".." stays in the text, so two spellings of one
// file give two keys. A relative path is joined to the current directory, so its key depends on
// where the process runs.
TEST(WorkspaceKey, IsTheAbsolutePathText) {
  EXPECT_EQ(workspace_key("/a/b/../workspace.json"), "/a/b/../workspace.json");
  EXPECT_EQ(workspace_key("rel.json"), (fs::current_path() / "rel.json").string());
}

}  // namespace
}  // namespace lumidra::workspace_store
