/*
 * Runs the model library against a temporary directory: saving a model, opening its record again,
 * resolving stored image paths and reading with limits. A save checks its inputs before it creates
 * anything, fills a folder under a temporary name, writes the record after the other files and
 * ends with a folder named after the new id. Tests inspect the files left on disk as well as the
 * returned values, including after a failed record write and after a process that ended in the
 * middle of a save.
 */
#include "model3d_assets/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "common/base64.h"
#include "imaging/encode.h"
#include "model3d_assets/glb_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::model3d {
namespace {
namespace fs = std::filesystem;

// The smallest useful valid file, 48 bytes: a 12-byte header, an 8-byte chunk header and 28 bytes
// of padded JSON.
const std::string kGlb = testing::glb_bytes(R"({"asset":{"version":"2.0"}})");

// The 12 bytes are 2 * 2 pixels of 3 channels. Tests call this again to compare stored files, so
// encoding the same image must give the same bytes.
std::string png_bytes() {
  imaging::Image img;
  img.width = 2;
  img.height = 2;
  img.channels = 3;
  img.pixels.assign(12, 200);
  return imaging::encode_png(img).value();
}

// Returns a set because directory order is unspecified. Names starting with a dot are included,
// which is what makes leftover temporary folders visible.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // tmp must stay declared before root, whose initializer uses it. canonical resolves symbolic
  // links in the temporary path, so that path strings compare equal later. The assets folder
  // itself is not created here; the first save does that.
  test::TempDir tmp;
  fs::path root = fs::canonical(tmp.path()) / "assets";
};

TEST_F(StoreTest, SaveWithoutRecipeOrPreviewWritesTwoFiles) {
  ModelInputs in;
  in.name = std::string(150, 'n');
  in.glb = kGlb;
  Result<Model3dAsset> saved = save_model_to_library(root, in);
  ASSERT_TRUE(saved.ok()) << saved.message();
  // A name that is too long is cut to 100 characters on saving rather than refused.
  EXPECT_EQ(saved->name, std::string(100, 'n'));
  EXPECT_TRUE(saved->recipePath.empty());
  EXPECT_TRUE(saved->previewPath.empty());
  const fs::path folder = root / ("model3d-" + saved->id);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"asset.json", "model.glb"}));
  EXPECT_EQ(test::read_file(folder / "model.glb"), kGlb);

  Result<SavedAsset> opened = open_asset_record(root, folder, saved->id);
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(opened->localPath, saved->localPath);
  EXPECT_GT(opened->createdAt, 0u);
  // The caller's id has to match the one in the record, even if the folder is right.
  EXPECT_EQ(open_asset_record(root, folder, "other").message(), kRecordIdInvalidMessage);

  // Saving identical input again makes a second model with its own id; nothing is merged.
  Result<Model3dAsset> second = save_model_to_library(root, in);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->id, saved->id);
}

TEST_F(StoreTest, RecipeAndPreviewAreStoredAsGiven) {
  ModelInputs in;
  in.name = "椅子";
  in.glb = kGlb;
  // A recipe may be any JSON value, not just an object, and its text is stored unchanged.
  in.recipe = "3";
  in.preview = "data:image/png;base64," + base64_encode(png_bytes());
  Result<Model3dAsset> saved = save_model_to_library(root, in);
  ASSERT_TRUE(saved.ok()) << saved.message();
  const fs::path folder = root / ("model3d-" + saved->id);
  EXPECT_EQ(test::read_file(folder / "recipe.model3d"), "3");
  EXPECT_EQ(test::read_file(folder / "preview.png"), png_bytes());
  Result<SavedAsset> opened = open_asset_record(root, folder, saved->id);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->previewPath, (folder / "preview.png").string());
  EXPECT_EQ(opened->recipePath, (folder / "recipe.model3d").string());
}

TEST_F(StoreTest, RefusedInputsLeaveNoFolder) {
  struct Case {
    std::function<void(ModelInputs&)> mutate;
    std::string message;
  };
  // The recipe of spaces, "{}" and one more space is valid JSON of kRecipeMaxBytes + 1 bytes, so
  // only its size is wrong. The preview of 11184813 characters is not a multiple of 4 either, yet
  // the size message is expected: length is judged before the encoding.
  const Case cases[] = {
      {[](ModelInputs& i) { i.glb = "not a glb"; }, "GLB 文件格式无效、包含外部资源或超过限制。"},
      {[](ModelInputs& i) { i.recipe = ""; }, "模型配方无效。"},
      {[](ModelInputs& i) { i.recipe = "{"; }, "模型配方无效。"},
      {[](ModelInputs& i) { i.recipe = std::string(kRecipeMaxBytes - 2, ' ') + "{}" + " "; }, "模型配方无效。"},
      {[](ModelInputs& i) { i.preview = "data:image/png;base64,"; }, "预览图片无效。"},
      {[](ModelInputs& i) { i.preview = "no comma"; }, "预览图片无效。"},
      {[](ModelInputs& i) { i.preview = "x," + std::string(11184813, 'A'); }, "素材超过大小限制。"},
      {[](ModelInputs& i) { i.preview = "x,AAAA\nAAAA"; }, "素材编码无效。"},
      {[](ModelInputs& i) { i.preview = "x,AAA"; }, "素材编码无效。"},
      {[](ModelInputs& i) { i.camera = json::Value::object(); }, "白模视图参数无效。"},
      {[](ModelInputs& i) {
         i.context = AssetContext{};
         i.context->jobId = "";
       },
       "白模来源记录无效。"},
  };
  for (const Case& c : cases) {
    ModelInputs in;
    in.name = "m";
    in.glb = kGlb;
    c.mutate(in);
    Result<Model3dAsset> r = save_model_to_library(root, in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
  // Not even the library root exists, which shows that the checks come before the first write.
  EXPECT_FALSE(fs::exists(root));

  ModelInputs exact;
  exact.name = "m";
  exact.glb = kGlb;
  // The same recipe without the extra space is exactly at the limit and is accepted.
  exact.recipe = std::string(kRecipeMaxBytes - 2, ' ') + "{}";
  EXPECT_TRUE(save_model_to_library(root, exact).ok());
}

TEST_F(StoreTest, FailedRecordWriteRemovesTheFolder) {
  ModelInputs in;
  in.name = "m";
  in.glb = kGlb;
  in.recipe = "{}";
  // Takes the place of the step that writes the record, so the save fails after the model and
  // recipe have been written.
  auto failing = [](const fs::path&, const SavedAsset&) -> Status { return make_error("写入本地数据失败：test"); };
  Result<Model3dAsset> r = save_model_to_library(root, in, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "写入本地数据失败：test");
  EXPECT_TRUE(names_in(root).empty());
}

TEST_F(StoreTest, OpenRefusals) {
  ModelInputs in;
  in.name = "m";
  in.glb = kGlb;
  Result<Model3dAsset> saved = save_model_to_library(root, in);
  ASSERT_TRUE(saved.ok());
  const fs::path folder = root / ("model3d-" + saved->id);
  const std::string good = *test::read_file(folder / "asset.json");

  // A record without createdAt opens with the model's last-write time.
  std::string no_time = good;
  // Cuts from the comma before createdAt up to the comma before context, which leaves valid JSON.
  no_time.erase(no_time.find(",\"createdAt\""), no_time.find(",\"context\"") - no_time.find(",\"createdAt\""));
  ASSERT_TRUE(test::write_file(folder / "asset.json", no_time));
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "model.glb").c_str(), times, 0), 0);
  // Seconds become 1700000000000 milliseconds and 123456789 ns add 123; the remainder is dropped.
  EXPECT_EQ(open_asset_record(root, folder, saved->id)->createdAt, 1700000000123u);

  std::string long_name = good;
  // The 10 is the length of "name":"m" with its quotes. Opening refuses a name of 101 characters,
  // while saving would have cut it.
  long_name.replace(long_name.find("\"name\":\"m\""), 10, "\"name\":\"" + std::string(101, 'x') + "\"");
  ASSERT_TRUE(test::write_file(folder / "asset.json", long_name));
  EXPECT_EQ(open_asset_record(root, folder, saved->id).message(), kRecordIdInvalidMessage);

  // Trailing spaces are legal in a record, so the single byte over the limit is what causes this
  // refusal.
  ASSERT_TRUE(test::write_file(folder / "asset.json", good + std::string(kRecordMaxBytes + 1 - good.size(), ' ')));
  EXPECT_EQ(open_asset_record(root, folder, saved->id).message(), "模型素材过大或不是普通文件。");
  ASSERT_TRUE(test::write_file(folder / "asset.json", "{"));
  EXPECT_EQ(open_asset_record(root, folder, saved->id).message(), kRecordInvalidMessage);

  // The good record is put back first, so the missing model file alone explains the next failure.
  ASSERT_TRUE(test::write_file(folder / "asset.json", good));
  fs::remove(folder / "model.glb");
  EXPECT_EQ(open_asset_record(root, folder, saved->id).message(), kRecordInvalidMessage);
}

TEST_F(StoreTest, StoredImagePathsAreConfinedToTheRoot) {
  fs::create_directories(root);
  const std::string png = png_bytes();
  // The same valid PNG goes everywhere, so the results depend on the path: the extension must be
  // lower-case and of an accepted kind, and a link inside the root does not help if its target
  // lies outside.
  ASSERT_TRUE(test::write_file(root / "in.png", png));
  ASSERT_TRUE(test::write_file(root / "UP.PNG", png));
  ASSERT_TRUE(test::write_file(root / "a.gif", png));
  ASSERT_TRUE(test::write_file(tmp / "out.png", png));
  fs::create_symlink(tmp / "out.png", root / "link.png");
  EXPECT_EQ(resolve_asset_image_path(root, (root / "in.png").string()), (root / "in.png").string());
  EXPECT_FALSE(resolve_asset_image_path(root, (root / "UP.PNG").string()));
  EXPECT_FALSE(resolve_asset_image_path(root, (root / "a.gif").string()));
  EXPECT_FALSE(resolve_asset_image_path(root, (tmp / "out.png").string()));
  EXPECT_FALSE(resolve_asset_image_path(root, (root / "link.png").string()));
  EXPECT_FALSE(resolve_asset_image_path(root, (root / "missing.png").string()));

  ModelInputs in;
  in.name = "m";
  in.glb = kGlb;
  in.context = AssetContext{};
  // After saving and opening, the missing file is dropped and the "." component is resolved. The
  // two paths then coincide, but duplicates are kept.
  in.context->referencePaths = {(root / "in.png").string(), (root / "gone.png").string(), (root / "." / "in.png").string()};
  Result<Model3dAsset> saved = save_model_to_library(root, in);
  ASSERT_TRUE(saved.ok());
  Result<SavedAsset> opened = open_asset_record(root, root / ("model3d-" + saved->id), saved->id);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->context->referencePaths,
            (std::vector<std::string>{(root / "in.png").string(), (root / "in.png").string()}));
}

TEST(BoundedRead, Limits) {
  test::TempDir tmp;
  ASSERT_TRUE(test::write_file(tmp / "f", "abcd"));
  EXPECT_EQ(*read_model_file_bounded(tmp / "f", 4), "abcd");
  EXPECT_EQ(read_model_file_bounded(tmp / "f", 3).message(), "模型素材过大或不是普通文件。");
  EXPECT_EQ(read_model_file_bounded(tmp.path(), 3).message(), "模型素材过大或不是普通文件。");
  EXPECT_EQ(read_model_file_bounded(tmp / "none", 3).message(), "无法读取模型素材文件。");
  EXPECT_EQ(*decode_base64_limited("YWJj", 3), "abc");
  // The text decodes to "abcd", 4 bytes against a limit of 3.
  EXPECT_EQ(decode_base64_limited("YWJjZA==", 3).message(), "素材超过大小限制。");
  // J stands for 9, binary 001001, and its last two bits belong to no byte, so they would have to
  // be zero.
  EXPECT_EQ(decode_base64_limited("YWJ=", 3).message(), "素材编码无效。");  // non-zero spare bits
  EXPECT_EQ(decode_base64_limited("YW Jj", 10).message(), "素材编码无效。");
}

// A save that the process's end cuts off half-way, as a kill would: the child
// process ends at the named step, without unwinding.
TEST_F(StoreTest, ASaveCutOffHalfWayNeverShowsAsAModelAndIsSweptByTheNextSave) {
  ModelInputs in;
  in.name = "椅子";
  in.glb = kGlb;
  in.recipe = "3";
  // The child shares the directory tree with the parent, so what it leaves there can be examined
  // after it ends. _exit skips destructors, so neither the save's cleanup nor the fixture's
  // removal of tmp runs in the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The GLB and the recipe are on disk; the process ends before the record.
    (void)save_model_to_library(root, in, [](const fs::path&, const SavedAsset&) -> Status { ::_exit(0); });
    ::_exit(1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 comes from the record step; 1 would mean that the save returned without reaching it.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> left = names_in(root);
  ASSERT_EQ(left.size(), 1u);
  const std::string debris = *left.begin();
  EXPECT_TRUE(debris.starts_with(".saving-model3d-")) << debris;
  EXPECT_EQ(names_in(root / debris), (std::set<std::string>{"model.glb", "recipe.model3d"}));

  // A save of this process leaves a folder of a save still running alone.
  fs::create_directory(root / ".saving-model3d-running");
  // The cut-off save is from an earlier start of the app.
  const struct timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  // UTIME_OMIT leaves the access time alone, and the modification time moves back one hour. That
  // age is what separates this folder from the one just created, which the next save must not
  // remove.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / debris).c_str(), earlier, AT_SYMLINK_NOFOLLOW), 0);
  Result<Model3dAsset> saved = save_model_to_library(root, in);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(names_in(root), (std::set<std::string>{"model3d-" + saved->id, ".saving-model3d-running"}));
  EXPECT_EQ(names_in(root / ("model3d-" + saved->id)), (std::set<std::string>{"asset.json", "model.glb", "recipe.model3d"}));
}

}  // namespace
}  // namespace lumidra::model3d
