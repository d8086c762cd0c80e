/*
 * Checks the application settings view on real files in a temporary home directory, with an
 * in-memory credential store. Tests prepare the config file and the store, call get_app_config,
 * then look at the view, the disk or the recorded store calls. That call does more than read: it
 * creates a missing config file and takes plain keys out of an existing one.
 */
#include "config/config_view.h"

#include "config/commands.h"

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

class ConfigViewTest : public ::testing::Test {
 protected:
  fs::path path() const { return home_ / ".lumidra" / "config.json"; }
  // No file on disk holds `secret`.
  void expect_nowhere_on_disk(std::string_view secret) {
    for (const auto& [name, entry] : snapshot_dir(home_.path()))
      EXPECT_EQ(entry.bytes.find(secret), std::string::npos) << name;
  }

  // Must stay declared before home_env_, whose initializer reads home_.path(), because members are
  // initialised in declaration order.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", std::nullopt};
  MemorySecretStore store_;
};

TEST_F(ConfigViewTest, DefaultsWithoutAnyFile) {
  AppConfigView view = get_app_config(store_);
  // The configured flags are true although the URLs and keys of brain, vision and gen are all
  // empty.
  EXPECT_EQ(json::write(view),
            R"({"brain":{"baseUrl":"","apiKey":"","model":""},"vision":{"baseUrl":"","apiKey":"","model":""},)"
            R"("gen":{"baseUrl":"","apiKey":"","model":""},"outputDir":")" +
                (home_ / "Lumidra" / "outputs").string() +
                R"(","configured":true,"brainConfigured":true,"visionConfigured":true,"genConfigured":true,)"
                R"("eagle":{"baseUrl":"http://localhost:41595","folderId":"","autoArchive":true},)"
                R"("backendUrl":"https://gateway.lumidra.com","cloudCapabilities":null,"cloudCatalog":null,)"
                R"("migrationWarning":null,"credentialError":null,"edition":"user"})");
  EXPECT_TRUE(fs::exists(path()));
}

TEST_F(ConfigViewTest, PlainKeyIsMigratedThenRemovedEverywhere) {
  ASSERT_TRUE(write_file(path(), R"({"brain":{"baseUrl":"https://b","apiKey":"sk-plain-brain","model":"bm"},)"
                                 R"("gen":{"apiKey":"sk-plain-gen","model":"gm"},"backend_url":"https://elsewhere"})"));
  AppConfigView view = get_app_config(store_);
  EXPECT_EQ(view.migration_warning, std::nullopt);
  EXPECT_EQ(view.credential_error, std::nullopt);
  // The view blanks the brain address and model, while the file keeps its address, as checked
  // below.
  EXPECT_EQ(view.brain.base_url, "");
  EXPECT_EQ(view.brain.model, "");
  EXPECT_EQ(view.gen.model, "gm");
  EXPECT_EQ(view.gen.api_key, "");
  EXPECT_EQ(view.backend_url, "https://gateway.lumidra.com");
  EXPECT_TRUE(store_.entries().empty());
  EXPECT_FALSE(fs::exists(path().string() + ".bak"));
  EXPECT_EQ(read_app_config_strict(path())->brain.base_url, "https://b");
  expect_nowhere_on_disk("sk-plain");
  // The store saw the migration (write) and then the removal (delete).
  auto calls = store_.calls();
  // An empty store at the end cannot tell a key that was moved and deleted from one that was never
  // stored, so the call log is searched for both steps.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "write brain-api-key"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "delete brain-api-key"), calls.end());
}

TEST_F(ConfigViewTest, UnreachableStoreWithAPlainKey) {
  ASSERT_TRUE(write_file(path(), R"({"brain":{"apiKey":"sk-plain"}})"));
  store_.fail_open("no bus");
  AppConfigView view = get_app_config(store_);
  // Migration stops at brain, while credential_error comes from reading gen. The plain key is gone
  // from the file afterwards even though the store could not be opened.
  EXPECT_EQ(view.migration_warning,
            "迁移时读取 brain 旧凭据失败：无法访问系统凭据管理器：no bus；已中止迁移并回滚已写入凭据，保留原明文配置，未宣称迁移完成");
  EXPECT_EQ(view.credential_error, "读取 gen 凭据失败：无法访问系统凭据管理器：no bus");
  EXPECT_EQ(read_app_config_strict(path())->brain.api_key, "");
  expect_nowhere_on_disk("sk-plain");
}

TEST_F(ConfigViewTest, FailedStoreWriteRollsBackTheMigration) {
  ASSERT_TRUE(write_file(path(), R"({"brain":{"apiKey":"b1"},"vision":{"apiKey":"v1"}})"));
  store_.put("brain-api-key", "b0");
  store_.fail(MemorySecretStore::Op::kWrite, "vision-api-key", "写入系统凭据失败：full", 0, 1);
  AppConfigView view = get_app_config(store_);
  EXPECT_EQ(view.migration_warning,
            "凭据管理器写入失败（vision）：写入系统凭据失败：full；已回滚本次迁移写入的凭据，保留原明文配置，未宣称迁移完成。");
}

TEST_F(ConfigViewTest, FailedConfigWriteWithFailedRollback) {
  // This makes config.json a directory with something in it, so replacing it with a file cannot
  // succeed. The plain key g1 has to come from the .bak file.
  fs::create_directories(path() / "occupied");
  ASSERT_TRUE(write_file(path().string() + ".bak", R"({"gen":{"apiKey":"g1"}})"));
  store_.put("gen-api-key", "g0");
  // The first write of gen-api-key, which stores g1, passes; the second, the rollback to g0,
  // fails. The warning must report both the failed config write and the failed restore.
  store_.fail(MemorySecretStore::Op::kWrite, "gen-api-key", "写入系统凭据失败：x", 1, 1);
  AppConfigView view = get_app_config(store_);
  ASSERT_TRUE(view.migration_warning.has_value());
  // The system's own error text sits in the middle and can vary, so the fixed start and end are
  // checked apart.
  EXPECT_EQ(view.migration_warning->rfind("迁移后写入主配置失败：原子替换本地数据失败：", 0), 0u) << *view.migration_warning;
  EXPECT_TRUE(view.migration_warning->ends_with(
      "；且回滚已写入凭据失败：恢复 gen 旧凭据失败：写入系统凭据失败：x（事务失败且回滚失败），保留原明文配置，未宣称迁移完成"))
      << *view.migration_warning;
}

TEST_F(ConfigViewTest, StoredCloudRecordsAreShown) {
  ASSERT_TRUE(write_file(path(), R"({"cloud_capabilities":{"model3d":true},"cloud_catalog":{}})"));
  // Partial records are filled with defaults, so {} is shown as a full catalogue and not as null.
  std::string text = json::write(get_app_config(store_));
  EXPECT_NE(text.find(R"("cloudCapabilities":{"model3d":true,"brainPrompt":false)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("cloudCatalog":{"maintenance":{"enabled":false,"message":""})"), std::string::npos) << text;
}

TEST_F(ConfigViewTest, BrokenConfigurationLockDoesNotStopTheView) {
  // Runs in a child process, so the broken lock does not reach other tests. The inner scope
  // destroys the guard before get_app_config is called. Exit code 2 means the lock could not be
  // taken, 1 a wrong edition or no config file, 0 success.
  EXPECT_EXIT(
      {
        {
          auto guard = config_lock().lock();
          if (!guard.ok()) std::_Exit(2);
          guard->mark_broken();
        }
        AppConfigView view = get_app_config(store_);
        std::_Exit(view.edition == "user" && fs::exists(path()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigViewTest, RegisteredAsASyncCommand) {
  lib::CommandTable table;
  register_commands(table, store_);
  const lib::Command* command = table.find("get_app_config");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->mode, lib::Mode::sync);
  lib::CallContext context("get_app_config", "", nullptr, nullptr);
  lib::CallOutcome outcome = command->run(context, lib::Payload{json::Value::object()}, nullptr);
  ASSERT_TRUE(outcome.ok) << outcome.text;
  // Compares with a second, direct call on the same store and home, so the view must not change
  // between two calls.
  EXPECT_EQ(outcome.text, json::write(get_app_config(store_)));
}

}  // namespace
}  // namespace lumidra::config
