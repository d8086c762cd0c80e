/*
 * Checks the save_output_dir command from the outside: a path goes in as a payload, and the result
 * is read both from the reply and from config.json on disk. run() registers the commands in a new
 * table, looks this one up and calls it, giving "ok:" plus the reply or just the error text. The
 * fixture stores a config with an old output folder and other settings first, so the tests can
 * show that a refusal changes nothing and that a success changes only output_dir.
 */
#include "config/output_folder.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/commands.h"
#include "config/scoped_env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::config {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

class OutputFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "out" / "sub");
    fs::create_directories(home_ / "real");
    fs::create_directory_symlink(home_ / "real", home_ / "linked");
    ASSERT_TRUE(write_file(home_ / "file.txt", "x"));
    ASSERT_TRUE(write_file(config(), R"({"output_dir":"/old","eagle":{"baseUrl":"http://127.0.0.1:9","folderId":"F","autoArchive":false}})"));
  }
  fs::path config() const { return home_ / ".lumidra" / "config.json"; }
  // A missing file becomes a visible text, so a command that deleted the config would also fail
  // the comparison with the earlier content.
  std::string stored() const { return read_file(config()).value_or("<missing>"); }
  std::string run(const std::string& path) {
    lib::CommandTable table;
    register_commands(table, store_);
    const lib::Command* command = table.find("save_output_dir");
    EXPECT_NE(command, nullptr);
    if (!command) return "";
    lib::CallContext context("save_output_dir", "", nullptr, nullptr);
    lib::CallOutcome outcome = command->run(context, lib::Payload{json::Value::object({{"path", json::Value(path)}})}, nullptr);
    return outcome.ok ? "ok:" + outcome.text : outcome.text;
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", std::nullopt};
  MemorySecretStore store_;
};

TEST_F(OutputFolderTest, RefusedFoldersLeaveTheSettingsAsTheyWere) {
  const std::string before = stored();
  const std::string h = home_.path().string();
  // "/linked/deeper" does not exist, yet the message is about the link, so links are checked
  // before existence. "//" shows that another spelling of the root is caught too.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "未选择输出文件夹。"},
      {"  ", "未选择输出文件夹。"},
      {"out", "路径必须是绝对路径且不能包含上级目录。"},
      {h + "/out/../real", "路径必须是绝对路径且不能包含上级目录。"},
      {h + "/linked", "不支持符号链接或目录联接路径。"},
      {h + "/linked/deeper", "不支持符号链接或目录联接路径。"},
      {"/", "不能使用根目录作为输出文件夹。"},
      {"//", "不能使用根目录作为输出文件夹。"},
      {h + "/missing", "输出文件夹不存在或不是文件夹。"},
      {h + "/file.txt", "输出文件夹不存在或不是文件夹。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.path), c.message) << c.path;
    // Checked after each case, so the output names the path that touched the file.
    EXPECT_EQ(stored(), before) << c.path;
  }
}

TEST_F(OutputFolderTest, AFolderThisUserCannotWriteIsRefused) {
  // Permission bits do not hold root back, so the refusal could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into any folder";
  // Reading and entering stay allowed, which leaves the missing write permission as the only
  // reason to refuse.
  fs::permissions(home_ / "real", fs::perms::owner_read | fs::perms::owner_exec);
  const std::string before = stored();
  EXPECT_EQ(run((home_ / "real").string()), "输出文件夹不可写入。");
  EXPECT_EQ(stored(), before);
  fs::permissions(home_ / "real", fs::perms::owner_all);
}

TEST_F(OutputFolderTest, StoresTheNormalFormAndKeepsEveryOtherSetting) {
  const std::string folder = (home_ / "out" / "sub").string();
  // ".../out/./sub/" goes in and ".../out/sub" is stored: the dot component and the final slash
  // are dropped. The reply is a JSON string, hence the quotes.
  EXPECT_EQ(run((home_ / "out" / "." / "sub").string() + "/"), "ok:\"" + folder + "\"");
  AppConfig stored = read_app_config(config()).config;
  EXPECT_EQ(stored.output_dir, folder);
  // These values were in the file before the command ran. Saving must carry them over, not write a
  // config that has only the new folder.
  EXPECT_EQ(stored.eagle.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(stored.eagle.folder_id, "F");
  EXPECT_FALSE(stored.eagle.auto_archive);
}

}  // namespace
}  // namespace lumidra::config
