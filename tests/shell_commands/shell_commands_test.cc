/*
 * Sends save_eagle_config and open_skill_delivery_folder through the dispatcher as JSON payloads,
 * so argument decoding and reply texts are tested along with the commands. The fixture points HOME
 * at a temporary directory, registers the commands with an in-memory secret store and a fake
 * opener, and call() collects the reply. The settings tests then reload the configuration or
 * compare the disk. The folder tests put a registry file in place first and look at the reply, the
 * opened paths or both.
 */
#include "shell_commands/shell_commands.h"

#include <gtest/gtest.h>

#include "common/io.h"

#include "config/app_config.h"
#include "config/scoped_env.h"
#include "lib/dispatcher.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::shell_commands {
namespace {
namespace fs = std::filesystem;
using test::snapshot_dir;
using test::write_file;

class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest() {
    // The path is recorded before the failure is returned, so opened counts attempts and not
    // successes.
    opener.open_folder = [this](const fs::path& p) -> Status {
      opened.push_back(p.string());
      if (open_fails) return make_error("No such program (os error 2)");
      return {};
    };
    register_commands(table, store, opener);
  }
  fs::path data() const { return home / ".lumidra"; }
  void registry(std::string_view json_text) { ASSERT_TRUE(write_file(data() / "skill-delivery-directories.json", json_text)); }
  // Builds a registry with the accepted version 1. Paths are stored as given, with any .. segment
  // kept, so a test can register an entry that is not normalized.
  std::string registry_of(std::initializer_list<fs::path> dirs) {
    json::Value list = json::Value::array();
    for (const auto& d : dirs) list.push_back(d.string());
    return json::to_compact(json::Value::object({{"schemaVersion", 1}, {"directories", list}}));
  }

  // The request owns the replier, which writes to out through a raw pointer. out lives in this
  // stack frame, so the helper suits only commands that answer during dispatch; a later reply
  // would write to a dead object.
  lib::CallOutcome call(std::string name, std::string payload) {
    lib::CallOutcome out;
    struct R : lib::Replier {
      lib::CallOutcome* o;
      explicit R(lib::CallOutcome* x) : o(x) {}
      void reply(lib::CallOutcome v) override { *o = std::move(v); }
    };
    dispatcher.dispatch({std::move(name), std::move(payload), false, std::make_unique<R>(&out), nullptr});
    return out;  // sync commands have replied before dispatch returns
  }

  // The order of the members matters: env reads home.path() while it is constructed, and
  // dispatcher is built from table and runtime. Destruction runs backwards, so env goes before the
  // directory it names.
  test::TempDir home;
  test::ScopedEnv env{"HOME", home.path().string()};
  config::MemorySecretStore store;
  lib::DesktopOpener opener;
  std::vector<std::string> opened;
  bool open_fails = false;
  lib::CommandTable table;
  lib::TaskRuntime runtime{1, 1};
  lib::Dispatcher dispatcher{table, runtime};
};

TEST_F(ShellCommandsTest, SaveEagleConfigStoresTheSettingsAsGivenAndKeepsTheRest) {
  config::AppConfig cfg = config::default_app_config();
  cfg.output_dir = "/srv/out";
  cfg.gen.model = "m1";
  cfg.gen.api_key = "sk-gen";
  ASSERT_TRUE(config::save_app_config(store, config::config_file_path(), cfg).ok());

  // Empty strings are stored as they are and not replaced by defaults, and the unknown key x is
  // ignored. Success without a value is answered with null.
  lib::CallOutcome o = call("save_eagle_config", R"({"baseUrl":"","folderId":"","autoArchive":false,"x":1})");
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "null");
  config::AppConfig after = config::load_app_config_from(store, config::config_file_path());
  EXPECT_EQ(after.eagle.base_url, "");
  EXPECT_EQ(after.eagle.folder_id, "");
  EXPECT_FALSE(after.eagle.auto_archive);
  EXPECT_EQ(after.output_dir, "/srv/out");
  EXPECT_EQ(after.gen.model, "m1");
  EXPECT_EQ(after.gen.api_key, "sk-gen");  // the stored key survives
  auto file = test::read_file(config::config_file_path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("sk-gen"), std::string::npos);  // and never reaches the file

  EXPECT_EQ(call("save_eagle_config", R"({"baseUrl":" http://x ","folderId":"F1","autoArchive":true})").text, "null");
  EXPECT_EQ(config::load_app_config_from(store, config::config_file_path()).eagle.base_url, " http://x ");
}

TEST_F(ShellCommandsTest, SaveEagleConfigRefusesBadArgumentsBeforeWriting) {
  auto before = snapshot_dir(home.path());
  // Each row spoils one argument and keeps the other two valid, so the message must name that one.
  // The snapshot below shows that nothing is saved before all three are decoded.
  struct Case {
    const char* payload;
    const char* message;
  } cases[] = {
      {R"({"folderId":"","autoArchive":true})",
       "invalid args `baseUrl` for command `save_eagle_config`: command save_eagle_config missing required key baseUrl"},
      {R"({"baseUrl":"a","folderId":null,"autoArchive":true})",
       "invalid args `folderId` for command `save_eagle_config`: invalid type: null, expected a string"},
      {R"({"baseUrl":"a","folderId":"b","autoArchive":"true"})",
       "invalid args `autoArchive` for command `save_eagle_config`: invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    lib::CallOutcome o = call("save_eagle_config", c.payload);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, c.message);
  }
  EXPECT_EQ(snapshot_dir(home.path()), before);
}

TEST_F(ShellCommandsTest, OpenSkillDeliveryFolderOpensOnlyRegisteredFolders) {
  fs::path a = home / "deliveries/a", b = home / "deliveries/b", gone = home / "deliveries/gone";
  fs::create_directories(a);
  fs::create_directories(b);
  // The missing folder comes first and must not stop the search. b is registered through a ..
  // segment, and a is requested with a trailing slash; both still match and open under their plain
  // paths, so the raw texts are not what is compared.
  registry(registry_of({gone, home / "deliveries/../deliveries/b", a}));
  EXPECT_EQ(call("open_skill_delivery_folder", json::to_compact(json::Value::object({{"path", a.string() + "/"}}))).text,
            "null");
  EXPECT_EQ(call("open_skill_delivery_folder", json::to_compact(json::Value::object({{"path", b.string()}}))).text,
            "null");
  EXPECT_EQ(opened, (std::vector<std::string>{a.string(), b.string()}));
}

TEST_F(ShellCommandsTest, OpenSkillDeliveryFolderRefusals) {
  fs::path a = home / "deliveries/a";
  fs::create_directories(a);
  ASSERT_TRUE(write_file(home / "deliveries/file.txt", "x"));
  fs::create_symlink(a, home / "link");
  auto path = [](const fs::path& p) { return json::to_compact(json::Value::object({{"path", p.string()}})); };
  // In the first six rows a is registered, and the argument or the folder it names is at fault.
  // The others ask for the existing folder a and vary the registry. 2,097,153 bytes is one more
  // than 2 MiB. Only the integer 1 works as version: 2, 1.0, "1" and a missing field leave nothing
  // registered. The last row registers the parent folder, which does not cover a.
  struct Case {
    std::string registry;  // "" = no index file
    std::string payload;
    std::string message;
  } cases[] = {
      {registry_of({a}), "{}",
       "invalid args `path` for command `open_skill_delivery_folder`: command open_skill_delivery_folder missing "
       "required key path"},
      {registry_of({a}), path("deliveries/a"), "路径必须是绝对路径且不能包含上级目录。"},
      {registry_of({a}), path(home / "deliveries/x/../a"), "路径必须是绝对路径且不能包含上级目录。"},
      {registry_of({a}), path(home / "link"), "不支持符号链接或目录联接路径。"},
      {registry_of({a}), path(home / "deliveries/missing"), "交付目录不存在。"},
      {registry_of({a}), path(home / "deliveries/file.txt"), "交付目录不存在。"},
      {"", path(a), "No such file or directory (os error 2)"},
      {"not json", path(a), "交付清单损坏，原文件已保留。"},
      {std::string(2'097'153, ' '), path(a), "交付清单超过大小上限。"},
      {R"({"schemaVersion":2,"directories":[")" + a.string() + "\"]}", path(a), "只允许打开已登记的交付目录。"},
      {R"({"schemaVersion":1.0,"directories":[")" + a.string() + "\"]}", path(a), "只允许打开已登记的交付目录。"},
      {R"({"schemaVersion":"1","directories":[")" + a.string() + "\"]}", path(a), "只允许打开已登记的交付目录。"},
      {R"({"schemaVersion":1,"directories":[]})", path(a), "只允许打开已登记的交付目录。"},
      {R"({"directories":[")" + a.string() + "\"]}", path(a), "只允许打开已登记的交付目录。"},
      {R"([1])", path(a), "只允许打开已登记的交付目录。"},
      {R"({"schemaVersion":1,"directories":[5,")" + (home / "deliveries").string() + "\"]}", path(a),
       "只允许打开已登记的交付目录。"},
  };
  for (const auto& c : cases) {
    // Shortened because one registry is two megabytes of spaces.
    SCOPED_TRACE(c.payload + " / " + c.registry.substr(0, 60));
    // Removes the registry of the previous row; a row with an empty string relies on the file
    // being absent.
    fs::remove(data() / "skill-delivery-directories.json");
    if (!c.registry.empty()) registry(c.registry);
    lib::CallOutcome o = call("open_skill_delivery_folder", c.payload);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, c.message);
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(ShellCommandsTest, ASpecialEntryInPlaceOfTheDeliveryIndexIsRefusedWithoutWaiting) {
  fs::path a = home / "deliveries/a";
  fs::create_directories(a);
  const fs::path index = data() / "skill-delivery-directories.json";
  const std::string payload = json::to_compact(json::Value::object({{"path", a.string()}}));
  for (test::SpecialEntry kind : test::kSpecialEntries) {
    SCOPED_TRACE(test::special_entry_name(kind));
    fs::remove_all(index);
    ASSERT_TRUE(test::make_special_entry(index, kind));
    lib::CallOutcome o;
    // Opening a FIFO for reading can block until a writer appears, so the call runs under a check
    // that it returns. A FIFO is refused as not being a regular file, the other kinds with the
    // system text for EISDIR.
    EXPECT_TRUE(test::returns_without_waiting([&] { o = call("open_skill_delivery_folder", payload); }, {index}));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, kind == test::SpecialEntry::kFifo ? std::string(kNotRegularFileText) : system_error_text(EISDIR));
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(ShellCommandsTest, AFailedFileManagerStartIsReported) {
  fs::path a = home / "d";
  fs::create_directories(a);
  registry(registry_of({a}));
  // The folder exists and is registered, so the request gets as far as the opener and the failure
  // comes from there. The opener's text is kept after the command's own prefix.
  open_fails = true;
  EXPECT_EQ(call("open_skill_delivery_folder", json::to_compact(json::Value::object({{"path", a.string()}}))).text,
            "打开交付目录失败：No such program (os error 2)");
}

}  // namespace
}  // namespace lumidra::shell_commands
