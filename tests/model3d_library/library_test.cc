/*
 * Runs the saved-model library against a real directory tree and checks what its list, find, get
 * and update tasks return. The fixture gives every test a fresh temporary directory and only names
 * the library root inside it; the folder appears once something is saved, and the first test
 * depends on that. Models go in through one helper that saves them and then sets the file time of
 * the GLB, so newest-first order follows chosen seconds and not the speed of the run. Failures are
 * compared by their exact message.
 */
#include "model3d_library/library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "model3d_assets/glb_fixture.h"
#include "model3d_assets/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::model3d {
namespace {
namespace fs = std::filesystem;

const std::string kGlb = testing::glb_bytes(R"({"asset":{"version":"2.0"}})");
constexpr std::string_view kJob = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class LibraryTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // canonical() needs an existing path, so it is applied to the temporary directory and the
  // missing "assets" leaf is added afterwards. Resolving links here lets the preview test compare
  // path strings directly. tmp must stay declared above root, as members are initialised in that
  // order.
  fs::path root = fs::canonical(tmp.path()) / "assets";

  // A saved model whose "model.glb" carries the given last-write second.
  Model3dAsset save(std::int64_t mtime_sec, std::optional<std::string> job = std::nullopt) {
    ModelInputs in;
    in.name = "m";
    in.glb = kGlb;
    if (job) {
      in.context = AssetContext{};
      in.context->jobId = job;
    }
    Result<Model3dAsset> a = save_model_to_library(root, in);
    EXPECT_TRUE(a.ok());
    // Access and modification times are both set with zero nanoseconds, so two saves given the
    // same second tie exactly.
    struct timespec t[2] = {{mtime_sec, 0}, {mtime_sec, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, a->localPath.c_str(), t, 0), 0);
    return *a;
  }
};

TEST_F(LibraryTest, MissingLibrary) {
  Result<Model3dAssetPage> page = list_model3d_assets_task(root, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->items.empty());
  EXPECT_FALSE(page->hasMore);
  // Find answers a missing library with a successful empty result, while get below answers it with
  // an error.
  EXPECT_FALSE(find_model3d_asset_task(root, std::string(kJob))->has_value());
  EXPECT_EQ(get_model3d_asset_task(root, std::string(kJob)).message(), "素材目录不存在。");
  // 10000 is the last offset accepted. The range error appears even though no library exists, so a
  // missing folder does not hide it.
  EXPECT_EQ(list_model3d_assets_task(root, 10001).message(), "本地白模分页超出范围。");
  EXPECT_TRUE(list_model3d_assets_task(root, 10000).ok());
}

TEST_F(LibraryTest, PagingOverThirtyOneFolders) {
  std::vector<Model3dAsset> saved;
  // The newest is saved[30]. In newest-first order saved[0] takes index 30, alone on the second
  // page.
  for (int i = 0; i < 31; ++i) saved.push_back(save(1700000000 + i));
  // Noise the scan must pass over.
  fs::create_directories(root / "model3d-notauuid");
  fs::create_directories(root / ("MODEL3D-" + std::string(kJob)));
  ASSERT_TRUE(test::write_file(root / ("model3d-" + std::string(kJob)), "file"));
  // The link leads to a complete model, so following it would list saved[0] twice and give 32
  // entries.
  fs::create_directory_symlink(root / ("model3d-" + saved[0].id), root / "model3d-11111111-1111-4111-8111-111111111111");
  fs::create_directories(root / "model3d-22222222-2222-4222-8222-222222222222" / "model.glb");

  Result<Model3dAssetPage> first = list_model3d_assets_task(root, 0);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->items.size(), 30u);
  EXPECT_TRUE(first->hasMore);
  EXPECT_EQ(first->items.front().id, saved.back().id);  // newest first
  Result<Model3dAssetPage> second = list_model3d_assets_task(root, 30);
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].id, saved[0].id);
  EXPECT_FALSE(second->hasMore);
  // An offset past the 31 models is an empty page, not an error.
  Result<Model3dAssetPage> beyond = list_model3d_assets_task(root, 40);
  EXPECT_TRUE(beyond->items.empty());
  EXPECT_FALSE(beyond->hasMore);
  EXPECT_EQ(json::write(*second).find("{\"items\":[{\"id\":"), 0u);

  // A damaged record shortens its page; nothing moves up in its place.
  ASSERT_TRUE(test::write_file(root / ("model3d-" + saved[20].id) / "asset.json", "{"));
  // saved[20] sits at index 10 of the newest-first order, inside the first page. Its slot is used
  // up, so 30 becomes 29, and the 31st folder still makes hasMore true.
  Result<Model3dAssetPage> shorter = list_model3d_assets_task(root, 0);
  EXPECT_EQ(shorter->items.size(), 29u);
  EXPECT_TRUE(shorter->hasMore);
  EXPECT_EQ(get_model3d_asset_task(root, saved[20].id).message(), kRecordInvalidMessage);
}

TEST_F(LibraryTest, EqualTimesListTheGreaterIdFirst) {
  Model3dAsset a = save(1700000000);
  Model3dAsset b = save(1700000000);
  Result<Model3dAssetPage> page = list_model3d_assets_task(root, 0);
  ASSERT_EQ(page->items.size(), 2u);
  // The ids are made during the save, so the expected winner has to be worked out by string
  // comparison.
  EXPECT_EQ(page->items[0].id, std::max(a.id, b.id));
}

TEST_F(LibraryTest, FindReturnsTheNewestOfOneJob) {
  save(1700000000, std::string(kJob));
  Model3dAsset newer = save(1700000100, std::string(kJob));
  // This model and the next are both newer than the expected one, so the test fails if either the
  // job comparison or the time order is loosened.
  save(1700000200, "67E55044-10B1-426F-9247-BB680E5FE0C8");  // stored upper case: no match
  save(1700000300);
  Result<std::optional<SavedAsset>> found = find_model3d_asset_task(root, std::string(kJob));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, newer.id);
  EXPECT_FALSE(find_model3d_asset_task(root, "00000000-0000-4000-8000-000000000000")->has_value());
}

TEST_F(LibraryTest, ViewAndPreviewUpdates) {
  Model3dAsset a = save(1700000000);
  Result<json::Value> camera = json::parse_text(R"({"position":[1,2,3],"target":[0,0,0],"fov":40,"extra":true})");
  ASSERT_TRUE(update_model3d_view_task(root, a.id, *camera).ok());
  Result<SavedAsset> got = get_model3d_asset_task(root, a.id);
  ASSERT_TRUE(got.ok());
  // The whole value is compared, so the unknown key "extra" has to survive storing and reading
  // back.
  EXPECT_EQ(*got->camera, *camera);
  EXPECT_EQ(update_model3d_view_task(root, "00000000-0000-4000-8000-000000000000", *camera).message(),
            "本地白模目录无效。");

  ASSERT_TRUE(test::write_file(root / "shot.png", "png bytes"));
  ASSERT_TRUE(test::write_file(root / "SHOT.PNG", "png bytes"));
  Result<Model3dAsset> updated =
      update_model3d_asset_preview_task(root, "{" + a.id + "}", (root / "." / "shot.png").string());
  ASSERT_TRUE(updated.ok()) << updated.message();
  EXPECT_EQ(updated->previewPath, (root / "shot.png").string());
  EXPECT_EQ(update_model3d_asset_preview_task(root, a.id, (root / "SHOT.PNG").string()).message(),
            "仅允许使用已保存的白模预览。");
  EXPECT_EQ(update_model3d_asset_preview_task(root, a.id, (root / "none.png").string()).message(), "预览图片不存在。");
  // Both the id and the picture are bad here; the id is the one reported.
  EXPECT_EQ(update_model3d_asset_preview_task(root, "bad", (root / "none.png").string()).message(), "白模编号无效。");
  ASSERT_TRUE(test::write_file(tmp / "outside.png", "x"));
  EXPECT_EQ(update_model3d_asset_preview_task(root, a.id, (tmp / "outside.png").string()).message(),
            "仅允许使用已保存的白模预览。");
}

}  // namespace
}  // namespace lumidra::model3d
