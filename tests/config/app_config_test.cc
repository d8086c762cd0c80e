/*
 * Exercises loading and saving of the application configuration against a temporary home folder
 * and an in-memory secret store. Loading tries the main file, then its backup and spare, and
 * overlays keys found in the store; it writes defaults when no candidate exists and leaves damaged
 * ones alone. Saving moves non-empty API keys to the store one kind at a time, then writes the
 * file with those keys blank. A failure on the way puts the earlier secrets back, so the store and
 * the file change together or, unless the rollback itself fails, not at all.
 */
#include "config/app_config.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::config {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::snapshot_dir;
using test::TempDir;
using test::write_file;

// Each test gets its own home folder and store, so the real user configuration is neither read nor
// written.
class AppConfigTest : public ::testing::Test {
 protected:
  fs::path data() const { return home_ / ".lumidra"; }
  fs::path path() const { return data() / "config.json"; }
  std::string defaults_text() const {
    // The exact bytes of a default file: compact, in a fixed key order, with the balance written
    // as 0.0. The output path is pasted in unescaped, which holds as long as the temporary path
    // has no quotes or backslashes.
    return R"({"brain":{"baseUrl":"","apiKey":"","model":""},"vision":{"baseUrl":"","apiKey":"","model":""},)"
           R"("gen":{"baseUrl":"","apiKey":"","model":""},"output_dir":")" +
           (home_ / "Lumidra" / "outputs").string() +
           R"(","eagle":{"baseUrl":"http://localhost:41595","folderId":"","autoArchive":true},"balance":0.0,)"
           R"("backend_url":"https://gateway.lumidra.com","cloud_capabilities":null,"cloud_catalog":null})";
  }

  // Order matters: home_ must be built before home_env_, which takes its path, and it is destroyed
  // after the override that points to it.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", std::nullopt};
  MemorySecretStore store_;
};

// With no candidate on disk, loading also creates the file. There was nothing to preserve, so no
// backup may appear beside it.
TEST_F(AppConfigTest, FirstLoadReturnsAndWritesTheDefaults) {
  AppConfig loaded = load_app_config(store_);
  EXPECT_EQ(loaded, default_app_config());
  EXPECT_EQ(loaded.output_dir, (home_ / "Lumidra" / "outputs").string());
  EXPECT_EQ(read_file(path()), defaults_text());
  EXPECT_FALSE(fs::exists(data() / "config.json.bak"));
}

// The Pictures folder is used here because it exists; without it, as in the first-load test, the
// default sits directly under the home folder.
TEST_F(AppConfigTest, DefaultOutputFolderIsUnderPictures) {
  fs::create_directories(home_ / "Pictures");
  EXPECT_EQ(default_app_config().output_dir, (home_ / "Pictures" / "Lumidra" / "outputs").string());
}

TEST_F(AppConfigTest, DamagedFileFallsBackToTheBackupWithoutWriting) {
  ASSERT_TRUE(write_file(path(), "{not json"));
  ASSERT_TRUE(write_file(data() / "config.json.bak", R"({"gen":{"model":"from-backup"}})"));
  // The snapshot covers the whole home folder, so it would also catch a repaired main file, a new
  // backup or a leftover temporary file.
  auto before = snapshot_dir(home_.path());
  AppConfig loaded = load_app_config(store_);
  EXPECT_EQ(loaded.gen.model, "from-backup");
  EXPECT_EQ(snapshot_dir(home_.path()), before);

  // The next save replaces the damaged file and keeps the backup.
  loaded.eagle.folder_id = "F1";
  ASSERT_TRUE(save_app_config(store_, path(), loaded).ok());
  EXPECT_EQ(read_app_config_strict(path())->eagle.folder_id, "F1");
  // The damaged file must not be rotated into the backup, or the last readable copy would be lost
  // by the very save that follows a recovery.
  EXPECT_EQ(read_file(data() / "config.json.bak"), R"({"gen":{"model":"from-backup"}})");
}

// Three kinds of damage, one per candidate: cut-off JSON, a byte-order mark before valid JSON, and
// a folder in place of a file. Defaults are returned but not written, because files that exist may
// still be recoverable by hand.
TEST_F(AppConfigTest, AllCandidatesDamagedGiveTheDefaultsAndNoWrite) {
  ASSERT_TRUE(write_file(path(), "[1,"));
  ASSERT_TRUE(write_file(data() / "config.json.bak", "\xEF\xBB\xBF{}"));
  fs::create_directories(data() / "config.json.tmp");
  auto before = snapshot_dir(home_.path());
  EXPECT_EQ(load_app_config(store_), default_app_config());
  EXPECT_EQ(snapshot_dir(home_.path()), before);
}

// A FIFO or a folder at "config.json" is passed over without waiting: the
// backup is read, and nothing on disk changes.
TEST_F(AppConfigTest, SpecialEntryInPlaceOfTheFileFallsBackToTheBackup) {
  for (test::SpecialEntry kind : test::kSpecialEntries) {
    SCOPED_TRACE(test::special_entry_name(kind));
    // Clears the entry from the previous round; remove_all is needed since that entry may be a
    // folder.
    fs::remove_all(data());
    ASSERT_TRUE(test::make_special_entry(path(), kind));
    ASSERT_TRUE(write_file(data() / "config.json.bak", R"({"gen":{"model":"from-backup"}})"));
    auto before = snapshot_dir(home_.path());
    AppConfig loaded;
    EXPECT_TRUE(test::returns_without_waiting([&] { loaded = load_app_config(store_); }, {path()}));
    EXPECT_EQ(loaded.gen.model, "from-backup");
    EXPECT_EQ(snapshot_dir(home_.path()), before);
  }
}

// The spare is enough by itself, so a lone config.json.tmp is read instead of being treated as a
// first start.
TEST_F(AppConfigTest, SpareCandidateIsRead) {
  ASSERT_TRUE(write_file(data() / "config.json.tmp", R"({"balance":2})"));
  EXPECT_EQ(load_app_config(store_).balance, 2.0);
}

// The two readers disagree on one row, the repeated key: strict refuses it, lenient accepts it. An
// explicit null is allowed for the two cloud fields but not for text, number or section fields,
// and 1e400 fails because it is beyond the range of a double.
TEST_F(AppConfigTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool sound;  // by the strict reader
    bool lenient;
  };
  const Case cases[] = {
      {"empty object", "{}", true, true},
      {"white space around", " \n{}\t ", true, true},
      {"trailing bytes", "{} x", false, false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, false},
      {"not UTF-8 in an unknown key", "{\"x\":\"\xff\"}", false, false},
      {"null folderId", R"({"eagle":{"folderId":null}})", false, false},
      {"null balance", R"({"balance":null})", false, false},
      {"null eagle", R"({"eagle":null})", false, false},
      {"null catalogue", R"({"cloud_catalog":null,"cloud_capabilities":null})", true, true},
      {"wrong type", R"({"output_dir":3})", false, false},
      {"autoArchive as text", R"({"eagle":{"autoArchive":"true"}})", false, false},
      {"bad catalogue", R"({"cloud_catalog":{"models":[{"id":"x"}]}})", false, false},
      {"repeated key", R"({"balance":1,"balance":2})", false, true},
      {"unknown key", R"({"legacy":{"a":[1,2]}})", true, true},
      {"integer balance", R"({"balance":5})", true, true},
      {"huge balance", R"({"balance":1e400})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(path(), c.text));
    EXPECT_EQ(read_app_config_strict(path()).has_value(), c.sound);
    ReadAppConfig lenient = read_app_config(path());
    // A damaged file still counts as existing. That flag separates "nothing there", where defaults
    // may be written, from "there but unreadable", where they must not be.
    EXPECT_TRUE(lenient.any_candidate_exists);
    if (!c.lenient) {
      // No backup or spare is present in this test, so a refused main file leaves just the
      // defaults to return.
      EXPECT_EQ(lenient.config, default_app_config());
    }
  }
}

TEST_F(AppConfigTest, RepeatedKeyKeepsTheLaterValueWhenLoading) {
  ASSERT_TRUE(write_file(path(), R"({"balance":1,"balance":2})"));
  EXPECT_EQ(read_app_config(path()).config.balance, 2.0);
}

// Reading is looser than writing: the snake-case brain_prompt is accepted but comes out as
// brainPrompt, the integer 5 comes out as 5.0, an absent capability is filled in as false, and the
// unknown legacy key is dropped on save.
TEST_F(AppConfigTest, WrittenFormAndRoundTrip) {
  ASSERT_TRUE(write_file(path(), R"({"balance":5,"legacy":true,"backend_url":"https://other.example",)"
                                 R"("cloud_capabilities":{"brain_prompt":true}})"));
  AppConfig loaded = load_app_config(store_);
  EXPECT_EQ(loaded.balance, 5.0);
  EXPECT_EQ(loaded.backend_url, "https://other.example");
  ASSERT_TRUE(save_app_config(store_, path(), loaded).ok());
  std::string text = *read_file(path());
  EXPECT_NE(text.find(R"("balance":5.0,"backend_url":"https://other.example")"), std::string::npos) << text;
  EXPECT_EQ(text.find("legacy"), std::string::npos);
  EXPECT_NE(text.find(R"("cloud_capabilities":{"model3d":false,"brainPrompt":true,)"), std::string::npos);
  EXPECT_NE(text.find(R"("cloud_catalog":null)"), std::string::npos);
}

// The overlay works per key: brain has a stored secret that replaces the file's value, while
// vision has none and keeps what the file says. A store that cannot be read must not stop the
// configuration from loading.
TEST_F(AppConfigTest, StoredKeyWinsOverTheFile) {
  ASSERT_TRUE(write_file(path(), R"({"brain":{"apiKey":"in-file"},"vision":{"apiKey":"vision-file"}})"));
  store_.put("brain-api-key", "stored");
  AppConfig loaded = load_app_config(store_);
  EXPECT_EQ(loaded.brain.api_key, "stored");
  EXPECT_EQ(loaded.vision.api_key, "vision-file");
  store_.fail(MemorySecretStore::Op::kRead, "", "读取系统凭据失败：boom");
  EXPECT_EQ(load_app_config(store_).brain.api_key, "in-file") << "a failed read leaves the file's value";
}

// The repeated key loads leniently but is not sound, so the first write leaves the older backup
// with balance 7. The second write finds the defaults written by the first, which are sound, and
// those become the backup.
TEST_F(AppConfigTest, StrictReaderDecidesTheBackup) {
  ASSERT_TRUE(write_file(path(), R"({"balance":1,"balance":2})"));
  ASSERT_TRUE(write_file(data() / "config.json.bak", R"({"balance":7})"));
  ASSERT_TRUE(write_app_config(path(), default_app_config()).ok());
  EXPECT_EQ(read_file(data() / "config.json.bak"), R"({"balance":7})");
  ASSERT_TRUE(write_app_config(path(), default_app_config()).ok());
  EXPECT_EQ(read_file(data() / "config.json.bak"), defaults_text());
}

// Marking the lock broken lasts for the rest of the process, so the body runs in a child. Exit
// code 2 means the lock could not be taken at the start and 1 means a check failed. The inner
// block ends the guard before loading starts, and the defaults must still be written although
// later attempts to lock are refused.
TEST_F(AppConfigTest, BrokenConfigurationLockStillLoads) {
  EXPECT_EXIT(
      {
        {
          auto guard = config_lock().lock();
          if (!guard.ok()) std::_Exit(2);
          guard->mark_broken();
        }
        AppConfig loaded = load_app_config(store_);
        auto refused = config_lock().lock();
        bool ok = loaded == default_app_config() && fs::exists(path()) && !refused.ok() &&
                  refused.message() == "配置写入锁不可用";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the save transaction ----

class SaveTransactionTest : public AppConfigTest {
 protected:
  AppConfig with_keys(const char* brain, const char* vision, const char* gen) {
    AppConfig config = default_app_config();
    config.brain.api_key = brain;
    config.vision.api_key = vision;
    config.gen.api_key = gen;
    // A non-default model lets a test tell from the file whether the save reached it.
    config.gen.model = "g-model";
    return config;
  }
  // Starts each save test from a valid file on disk, so a later comparison can show whether a
  // failed save changed it.
  void SetUp() override { ASSERT_TRUE(write_app_config(path(), default_app_config()).ok()); }
};

// An empty call list means not even a read took place, so saving settings without keys works where
// the credential store is unavailable.
TEST_F(SaveTransactionTest, AllKeysEmptyNeverOpensTheStore) {
  AppConfig config = default_app_config();
  config.eagle.folder_id = "F";
  ASSERT_TRUE(save_app_config(store_, path(), config).ok());
  EXPECT_TRUE(store_.calls().empty());
  EXPECT_EQ(read_app_config_strict(path())->eagle.folder_id, "F");
}

// Saving must blank the keys in a copy, not in the caller's object, which goes on being used with
// its keys. An existing secret such as old-gen is simply overwritten.
TEST_F(SaveTransactionTest, KeysMoveToTheStoreAndTheFileKeepsThemBlank) {
  store_.put("gen-api-key", "old-gen");
  AppConfig config = with_keys("sk-brain-1", "", "sk-gen-2");
  ASSERT_TRUE(save_app_config(store_, path(), config).ok());
  EXPECT_EQ(config.brain.api_key, "sk-brain-1") << "the caller's copy keeps its keys";
  EXPECT_EQ(store_.get("brain-api-key"), "sk-brain-1");
  EXPECT_EQ(store_.get("gen-api-key"), "sk-gen-2");
  EXPECT_EQ(store_.get("vision-api-key"), std::nullopt) << "a blank key touches nothing";
  // Searches each file under the home folder, not just config.json, so a key left in a backup or
  // temporary file would be found too.
  auto files = snapshot_dir(home_.path());
  for (const auto& [name, entry] : files) {
    EXPECT_EQ(entry.bytes.find("sk-brain-1"), std::string::npos) << name;
    EXPECT_EQ(entry.bytes.find("sk-gen-2"), std::string::npos) << name;
  }
  EXPECT_EQ(read_app_config_strict(path())->gen.model, "g-model");
}

// Kinds are handled as brain, vision, gen. Brain is already written when vision fails, so its old
// value is put back, gen is not reached and the file is left unwritten.
TEST_F(SaveTransactionTest, FailedStoreWriteRollsBackEarlierWrites) {
  store_.put("brain-api-key", "brain-before");
  store_.fail(MemorySecretStore::Op::kWrite, "vision-api-key", "写入系统凭据失败：denied");
  auto before = snapshot_dir(home_.path());
  Status status = save_app_config(store_, path(), with_keys("b-new", "v-new", "g-new"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "凭据安全存储失败（vision）：写入系统凭据失败：denied");
  EXPECT_EQ(store_.get("brain-api-key"), "brain-before");
  EXPECT_EQ(store_.get("gen-api-key"), std::nullopt) << "later kinds are not attempted";
  EXPECT_EQ(snapshot_dir(home_.path()), before);
}

// The previous secret is read just before its kind is overwritten, since without it no rollback
// would be possible. When that read fails for vision, brain has already been written and had no
// earlier entry, so undoing it means deleting it.
TEST_F(SaveTransactionTest, FailedReadOfAPreviousSecret) {
  store_.fail(MemorySecretStore::Op::kRead, "vision-api-key", "读取系统凭据失败：locked");
  Status status = save_app_config(store_, path(), with_keys("b-new", "v-new", ""));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(),
            "读取 vision 旧凭据失败：读取系统凭据失败：locked；已中止保存并回滚此前已写入的凭据，未执行任何新的 set/delete");
  EXPECT_EQ(store_.get("brain-api-key"), std::nullopt) << "brain's new entry is deleted again";
}

// A non-empty folder at the target cannot be replaced by a rename, so the file step fails after
// the three secrets have been stored. This makes the rollback cover the full list.
TEST_F(SaveTransactionTest, FailedFileWriteRestoresEveryKindInWriteOrder) {
  store_.put("brain-api-key", "");  // present but empty: restored, not deleted
  store_.put("gen-api-key", "g-old");
  fs::remove(path());
  fs::create_directories(path() / "occupied");
  // Drops earlier calls from the log, so the comparison below sees the save alone.
  store_.clear_calls();
  Status status = save_app_config(store_, path(), with_keys("b", "v", "g"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("写入本地配置失败：原子替换本地数据失败：", 0), 0u) << status.message();
  EXPECT_TRUE(status.message().ends_with("；已回滚本次写入的凭据"));
  EXPECT_EQ(store_.entries(), (std::map<std::string, std::string>{{"brain-api-key", ""}, {"gen-api-key", "g-old"}}));
  // The first six calls are a read and a write per kind. The last three are the rollback, in the
  // same order and not reversed: brain gets its empty value back, vision is deleted because it had
  // none, and gen returns to its old value.
  std::vector<std::string> expected = {"read brain-api-key",  "write brain-api-key", "read vision-api-key",
                                       "write vision-api-key", "read gen-api-key",    "write gen-api-key",
                                       "write brain-api-key",  "delete vision-api-key", "write gen-api-key"};
  EXPECT_EQ(store_.calls(), expected);
}

TEST_F(SaveTransactionTest, FailedRollbackStopsAndSaysSo) {
  store_.put("brain-api-key", "b-old");
  fs::remove(path());
  fs::create_directories(path() / "occupied");
  // The first restore (brain) fails: the later entries keep their new secrets.
  store_.fail(MemorySecretStore::Op::kWrite, "brain-api-key", "写入系统凭据失败：gone", 1);
  // The save's own brain write goes through and the next one, the restore, is refused. Vision
  // comes after brain in the rollback and is therefore not undone, which the check for "v" below
  // confirms.
  Status status = save_app_config(store_, path(), with_keys("b", "v", ""));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("；且回滚已写入凭据失败：恢复 brain 旧凭据失败：写入系统凭据失败：gone（事务失败且回滚失败）"),
            std::string::npos)
      << status.message();
  EXPECT_TRUE(status.message().ends_with("（事务失败且回滚失败）"));
  EXPECT_EQ(store_.get("vision-api-key"), "v");
}

TEST(RollbackTest, EmptyListSucceedsAtOnce) {
  MemorySecretStore store;
  EXPECT_TRUE(rollback_stored_secrets(store, {}).ok());
  EXPECT_TRUE(store.calls().empty());
  store.put("gen-api-key", "x");
  // No previous value means the entry is to be deleted. The store holds gen but no brain entry, so
  // the deletion fails, and the rollback reports that instead of ignoring it.
  Status status = rollback_stored_secrets(store, {{"brain", std::nullopt}});
  EXPECT_EQ(status.message(), "删除 brain 已写入凭据失败：删除系统凭据失败：未找到凭据");
}

}  // namespace
}  // namespace lumidra::config
