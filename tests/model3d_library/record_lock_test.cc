// A holder that fails inside the record lock breaks it for the rest of the
// process, so this runs in an executable of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "model3d_assets/glb_fixture.h"
#include "model3d_assets/store.h"
#include "model3d_library/library.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::model3d {
namespace {
namespace fs = std::filesystem;

// Saves one valid model, makes an update fail through the callback that runs while the lock is
// held, and then tries each kind of access again with the same root.
TEST(RecordLock, AFailedHolderBreaksUpdatesButNotReads) {
  test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "assets";
  ModelInputs in;
  in.name = "m";
  in.glb = testing::glb_bytes(R"({"asset":{"version":"2.0"}})");
  in.context = AssetContext{};
  in.context->jobId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  Result<Model3dAsset> a = save_model_to_library(root, in);
  ASSERT_TRUE(a.ok());
  const std::string before = *test::read_file(root / ("model3d-" + a->id) / "asset.json");
  Result<json::Value> camera = json::parse_text(R"({"position":[1,2,3],"target":[0,0,0],"fov":40})");

  // The exception has to reach the caller unchanged; the lock stays broken behind it.
  EXPECT_THROW((void)update_model3d_view_task(root, a->id, *camera, [] { throw std::runtime_error("worker died"); }),
               std::runtime_error);
  // The record is compared byte for byte, which shows that the callback runs before anything is
  // written.
  EXPECT_EQ(*test::read_file(root / ("model3d-" + a->id) / "asset.json"), before);
  EXPECT_EQ(update_model3d_view_task(root, a->id, *camera).message(), "白模记录锁定失败。");
  // The picture exists inside the root, so the lock is the only reason left for a refusal.
  ASSERT_TRUE(test::write_file(root / "p.png", "x"));
  EXPECT_EQ(update_model3d_asset_preview_task(root, a->id, (root / "p.png").string()).message(), "白模记录锁定失败。");

  // Get, find and list still work on the same model, so reading must not depend on the lock that
  // updates take.
  EXPECT_TRUE(get_model3d_asset_task(root, a->id).ok());
  EXPECT_TRUE(find_model3d_asset_task(root, "67e55044-10b1-426f-9247-bb680e5fe0c8")->has_value());
  EXPECT_EQ(list_model3d_assets_task(root, 0)->items.size(), 1u);
}

}  // namespace
}  // namespace lumidra::model3d
