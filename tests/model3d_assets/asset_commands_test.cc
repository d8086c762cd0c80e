/*
 * Saves, imports, reads and exports 3D models, partly through the command dispatcher with JSON
 * payloads and partly by calling the task functions with an explicit root. Every fixture starts
 * with an empty temporary home in which the assets folder does not exist yet; saving or importing
 * a model creates it. Many cases break one rule at a time and compare the exact message, which
 * also fixes the order in which the checks run.
 */
#include "model3d_assets/asset_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base64.h"
#include "config/scoped_env.h"
#include "lib/dispatcher.h"
#include "model3d_assets/glb_fixture.h"
#include "support/dispatch.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::model3d {
namespace {
namespace fs = std::filesystem;

// A small model whose JSON part holds nothing but the asset version, enough to pass the GLB check.
const std::string kGlb = testing::glb_bytes(R"({"asset":{"version":"2.0"}})");

class AssetCommandsTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  // Symbolic links in the temporary path are resolved here, because the tests compare expected
  // paths with returned ones as text. canonical throws if the folder is missing, so home must be
  // declared first.
  fs::path data = fs::canonical(home.path()) / ".lumidra";
  fs::path root = data / "assets";
  lib::CommandTable table;
  lib::TaskRuntime runtime{1, 2};
  // Declared after the table and the runtime, so it is destroyed before the two objects it was
  // built from.
  std::unique_ptr<lib::Dispatcher> dispatcher;

  void SetUp() override {
    // The commands are registered before the dispatcher is built on the table.
    register_asset_commands(table);
    dispatcher = std::make_unique<lib::Dispatcher>(table, runtime);
  }
  // Blocks until the command has finished, so tests can look at the disk straight afterwards.
  lib::CallOutcome call(const std::string& name, const std::string& payload) {
    return test::dispatch_call(*dispatcher, name, payload).get();
  }
};

TEST_F(AssetCommandsTest, SaveThroughTheCommand) {
  lib::CallOutcome o = call("save_model3d_asset", R"({"name":"m","glbBase64":")" + base64_encode(kGlb) +
                                                      R"(","recipe":null,"preview":null,"context":null,"camera":null})");
  ASSERT_TRUE(o.ok) << o.text;
  Result<json::Value> v = json::parse_text(o.text);
  ASSERT_TRUE(v.ok());
  // A null recipe or preview is accepted and shows up as an empty path, not as a missing field.
  EXPECT_EQ((*v)["recipePath"].as_string(), "");
  EXPECT_EQ((*v)["previewPath"].as_string(), "");
  EXPECT_EQ((*v)["localPath"].as_string(), (root / ("model3d-" + std::string((*v)["id"].as_string())) / "model.glb").string());

  // YWJj is valid base64 for "abc", so decoding succeeds and the GLB check refuses it. The next
  // payload has padding in the middle and already fails at decoding.
  EXPECT_EQ(call("save_model3d_asset", R"({"name":"m","glbBase64":"YWJj"})").text,
            "GLB 文件格式无效、包含外部资源或超过限制。");
  EXPECT_EQ(call("save_model3d_asset", R"({"name":"m","glbBase64":"YW=j"})").text, "素材编码无效。");
  lib::CallOutcome bad_context =
      call("save_model3d_asset", R"({"name":"m","glbBase64":"YWJj","context":{"nope":1}})");
  EXPECT_FALSE(bad_context.ok);
  EXPECT_NE(bad_context.text.find("invalid args `context`"), std::string::npos) << bad_context.text;
}

TEST_F(AssetCommandsTest, ImportNamesAndReadAndExport) {
  ASSERT_TRUE(test::write_file(home / "a.b.glb", kGlb));
  ASSERT_TRUE(test::write_file(home / ".glb", kGlb));
  ASSERT_TRUE(test::write_file(home / "chair.bin", kGlb));
  // Only the last extension is removed from the name. A name that is just .glb counts as having no
  // extension and stays whole, and chair.bin shows that the content decides, not the extension.
  EXPECT_EQ(import_model3d_asset_task(root, (home / "a.b.glb").string())->name, "a.b");
  EXPECT_EQ(import_model3d_asset_task(root, (home / ".glb").string())->name, ".glb");
  Result<Model3dAsset> chair = import_model3d_asset_task(root, (home / "chair.bin").string());
  ASSERT_TRUE(chair.ok());
  EXPECT_EQ(chair->name, "chair");
  EXPECT_EQ(import_model3d_asset_task(root, home.path().string()).message(), "模型素材过大或不是普通文件。");

  EXPECT_EQ(*read_model3d_asset_task(root, chair->localPath), base64_encode(kGlb));
  EXPECT_EQ(read_model3d_asset_task(root, (home / "a.b.glb").string()).message(), "仅允许读取已导入的 GLB 模型。");
  EXPECT_EQ(read_model3d_asset_task(root, (root / "none.glb").string()).message(), "模型素材不存在。");
  // The file lies in the right folder with valid content; the upper-case extension alone gets it
  // refused.
  ASSERT_TRUE(test::write_file(root / "MODEL.GLB", kGlb));
  EXPECT_EQ(read_model3d_asset_task(root, (root / "MODEL.GLB").string()).message(), "仅允许读取已导入的 GLB 模型。");
  // The path below starts with the root but leads through the link to a file outside it, so the
  // place is judged after links are resolved.
  fs::create_directory_symlink(home.path(), root / "out");
  EXPECT_EQ(read_model3d_asset_task(root, (root / "out" / "a.b.glb").string()).message(),
            "仅允许读取已导入的 GLB 模型。");

  fs::create_directories(home / "export");
  Result<std::string> exported = export_model3d_asset_task(root, chair->localPath, (home / "export").string());
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(test::read_file(*exported), kGlb);
  // A second export to the same folder gets a new name instead of overwriting the first.
  EXPECT_NE(*export_model3d_asset_task(root, chair->localPath, (home / "export").string()), *exported);
  EXPECT_EQ(export_model3d_asset_task(root, chair->localPath, (home / "missing").string()).message(),
            "请选择已存在的文件夹。");
  // The stored model is replaced by one with a uri entry in its JSON. The target folder is missing
  // as well, yet the GLB message is returned, so the model is checked before the folder.
  ASSERT_TRUE(test::write_file(chair->localPath, testing::glb_bytes(R"({"asset":{"version":"2.0"},"x":{"uri":1}})")));
  EXPECT_EQ(export_model3d_asset_task(root, chair->localPath, (home / "missing").string()).message(),
            "GLB 文件格式无效、包含外部资源或超过限制。");
}

TEST_F(AssetCommandsTest, MissingRootComesFirst) {
  // Nothing has created the root yet, and the given paths do not exist either, so the message
  // shows which check comes first.
  EXPECT_EQ(read_model3d_asset_task(root, "/nowhere.glb").message(), "素材目录不存在。");
  EXPECT_EQ(read_model3d_recipe_task(root, "/nowhere").message(), "素材目录不存在。");
  EXPECT_EQ(export_model3d_asset_task(root, "/nowhere.glb", "/").message(), "素材目录不存在。");
}

TEST_F(AssetCommandsTest, RecipeReadRules) {
  ModelInputs in;
  in.name = "m";
  in.glb = kGlb;
  in.recipe = R"({"parts":[]})";
  Result<Model3dAsset> saved = save_model_to_library(root, in);
  ASSERT_TRUE(saved.ok());
  // The recipe comes back as exactly the text that was saved.
  EXPECT_EQ(*read_model3d_recipe_task(root, saved->recipePath), R"({"parts":[]})");

  // An upper-case UUID in braces is accepted in the folder name, and so are the forms without
  // hyphens used below.
  const std::string upper = "model3d-{" + std::string("67E55044-10B1-426F-9247-BB680E5FE0C8") + "}";
  struct Case {
    std::string folder, file, content, message;
  };
  // An empty message marks a case that must succeed. The prefix is case-sensitive, a UUID must
  // follow it, the file must be called recipe.model3d, and the folder must sit directly under the
  // root. The content must then be UTF-8 and hold a JSON object without a byte order mark. The
  // last digits of the UUIDs differ so that the content cases do not share a folder.
  const Case cases[] = {
      {upper, "recipe.model3d", "{}", ""},
      {"Model3d-67e55044-10b1-426f-9247-bb680e5fe0c8", "recipe.model3d", "{}", "仅允许读取已保存白模的配方。"},
      {"model3d-", "recipe.model3d", "{}", "仅允许读取已保存白模的配方。"},
      {"model3d-67e5504410b1426f9247bb680e5fe0c8", "other.model3d", "{}", "仅允许读取已保存白模的配方。"},
      {"model3d-67e5504410b1426f9247bb680e5fe0c9", "recipe.model3d", "[]", "模型配方格式无效。"},
      {"model3d-67e5504410b1426f9247bb680e5fe0ca", "recipe.model3d", "\xEF\xBB\xBF{}", "模型配方格式无效。"},
      {"model3d-67e5504410b1426f9247bb680e5fe0cb", "recipe.model3d", "\xFF{}", "模型配方文字编码无效。"},
      {"sub/model3d-67e5504410b1426f9247bb680e5fe0cc", "recipe.model3d", "{}", "仅允许读取已保存白模的配方。"},
  };
  for (const Case& c : cases) {
    fs::create_directories(root / c.folder);
    ASSERT_TRUE(test::write_file(root / c.folder / c.file, c.content));
    Result<std::string> r = read_model3d_recipe_task(root, (root / c.folder / c.file).string());
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.folder;
    } else {
      EXPECT_EQ(r.message(), c.message) << c.folder;
    }
  }
  EXPECT_EQ(read_model3d_recipe_task(root, (root / "missing").string()).message(), "模型配方不存在。");
}

TEST(ViewFileName, KeepsLettersNumbersAndUnderscore) {
  EXPECT_EQ(view_file_name("猫 cat-1!"), "猫cat1.png");
  EXPECT_EQ(view_file_name("a_b"), "a_b.png");
  // When no character survives, the name is just the extension.
  EXPECT_EQ(view_file_name("!!.."), ".png");
  // The limit of 80 applies before the extension is added.
  EXPECT_EQ(view_file_name(std::string(100, 'x')), std::string(80, 'x') + ".png");
}

TEST_F(AssetCommandsTest, ViewScreenshotPrefix) {
  // The PNG prefix must match exactly, including its case. With the right prefix and no data after
  // it, the last call gets past that check and fails as empty.
  EXPECT_EQ(call("save_model3d_view", R"({"name":"v","png":"data:image/jpeg;base64,AAAA"})").text, "截图格式无效。");
  EXPECT_EQ(call("save_model3d_view", R"({"name":"v","png":"DATA:IMAGE/PNG;BASE64,AAAA"})").text, "截图格式无效。");
  EXPECT_EQ(call("save_model3d_view", R"({"name":"v","png":"data:image/png;base64,"})").text, "参考素材为空。");
}

}  // namespace
}  // namespace lumidra::model3d
