/*
 * Runs the standard import and export commands by name through the command table, as a caller with
 * JSON arguments would. An export writes a pack file, a preview reads it and returns its content
 * hash, and applying it takes that hash back along with the current standards. Argument errors are
 * reported in a fixed order before the command's own work starts.
 */
#include "standard_transfer/commands.h"

#include <gtest/gtest.h>

#include "json/value.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::standard_transfer {
namespace {

class TransferCommands : public ::testing::Test {
 protected:
  // The table is already built when this body runs, so the commands can be registered into it.
  TransferCommands() { register_commands(table_); }
  lib::CallOutcome call(std::string_view name, json::Value args) {
    // An unknown name fails the test and returns a default outcome instead of going through a null
    // pointer.
    const lib::Command* c = table_.find(name);
    EXPECT_NE(c, nullptr) << name;
    if (!c) return {};
    lib::CallContext ctx(c->name, c->worker_failure, nullptr, nullptr);
    return c->run(ctx, lib::Payload{std::move(args)}, nullptr);
  }
  test::TempDir dir_;
  lib::CommandTable table_;
};

json::Value standard(std::string_view id, std::string_view name) {
  return json::Value::object({{"id", id}, {"name", name}, {"rules", json::Value::array({"规则"})}});
}

TEST_F(TransferCommands, ExportPreviewApplyThroughTheTable) {
  std::string target = (dir_ / "库").string();
  lib::CallOutcome exported = call("export_standards_pack",
                                   json::Value::object({{"standards", json::Value::array({standard("a", "A")})},
                                                        {"targetPath", target}}));
  ASSERT_TRUE(exported.ok) << exported.text;
  // The reply is JSON text, hence the quotes around the path. The pack extension was added to the
  // target.
  EXPECT_EQ(exported.text, "\"" + target + ".lumidra-standard-pack\"");
  std::string path = target + ".lumidra-standard-pack";

  lib::CallOutcome preview = call("read_standard_import", json::Value::object({{"path", path}}));
  ASSERT_TRUE(preview.ok) << preview.text;
  auto parsed = json::parse_text(preview.text);
  ASSERT_TRUE(parsed.ok());
  std::string hash(parsed.value()["contentHash"].as_string());
  EXPECT_EQ(hash.size(), 64u);

  lib::CallOutcome applied = call("apply_standard_import",
                                  json::Value::object({{"path", path},
                                                       {"mode", "new"},
                                                       {"currentStandards", json::Value::array({standard("a", "A")})},
                                                       {"expectedHash", hash}}));
  ASSERT_TRUE(applied.ok) << applied.text;
  auto result = json::parse_text(applied.text);
  ASSERT_TRUE(result.ok());
  // The current list already holds this same standard. Mode "new" keeps it and adds the imported
  // one under another name, giving two standards, one added and one renamed.
  EXPECT_EQ(result.value()["standards"].size(), 2u);
  EXPECT_EQ(result.value()["added"].as_u64(), 1u);
  EXPECT_EQ(result.value()["renamed"].as_u64(), 1u);
}

TEST_F(TransferCommands, ArgumentsAreReadInOrder) {
  // Other arguments are missing too, but path is read first and so is the one named.
  lib::CallOutcome out = call("apply_standard_import", json::Value::object({{"mode", "new"}}));
  EXPECT_EQ(out.text, "invalid args `path` for command `apply_standard_import`: "
                      "command apply_standard_import missing required key path");
  // Both arguments are wrong: the standard has no name and the target is a number. The standard is
  // read first.
  out = call("export_standard", json::Value::object({{"standard", json::Value::object({{"id", "x"}})},
                                                     {"targetPath", 5}}));
  EXPECT_EQ(out.text, "invalid args `standard` for command `export_standard`: missing field `name`");
  // A null targetId is accepted, so the call gets as far as opening the file. Just the prefix is
  // compared because the system's error text follows it.
  out = call("apply_standard_import",
             json::Value::object({{"path", "/nope"}, {"mode", "new"}, {"currentStandards", json::Value::array()},
                                  {"expectedHash", "x"}, {"targetId", nullptr}}));
  EXPECT_TRUE(out.text.starts_with("读取导入文件失败：")) << out.text;
}

}  // namespace
}  // namespace lumidra::standard_transfer
