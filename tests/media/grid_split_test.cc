/*
 * Cuts pictures into grids and checks the tile arithmetic on its own, the full split that writes
 * tiles and a manifest, and the reading of a JSON request. The full-split tests run in a temporary
 * home, where the source picture sits in the same assets folder that receives the output. They
 * share one fixed batch ID, so a second successful request in a test counts as a repeat of the
 * first batch. Folder snapshots taken before and after a call show whether it changed the disk.
 */
#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "json/value.h"
#include "media/grid_split.h"
#include "media/media_images.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::media {
namespace {
namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using lumidra::test::TempDir;
using lumidra::test::write_file;

// Lower case with hyphens, because the split refuses the same UUID in upper case or without
// hyphens.
constexpr const char* kBatch = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class GridSplitTest : public ::testing::Test {
 protected:
  TempDir home_;
  // Must stay below home_: members are initialized in declaration order, and this one reads the
  // path of home_.
  lumidra::test::ScopedEnv env_{"HOME", home_.path().string()};
  fs::path assets() const { return home_.path() / ".lumidra" / "assets"; }
  // Puts the picture inside the assets folder, since a source outside it is refused. The check is
  // an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  std::string source(const imaging::Image& im, const std::string& name = "src.png") {
    EXPECT_TRUE(write_file(assets() / name, test::png_of(im)));
    return (assets() / name).string();
  }
  SplitRequest request(const std::string& path, std::uint32_t rows, std::uint32_t cols, std::uint32_t gap = 0,
                       std::uint32_t margin = 0) {
    return SplitRequest{path, rows, cols, gap, margin, kBatch};
  }
};

TEST(GridGeometry, LeftoversFallToTheLaterTiles) {
  // Margins and gaps come off first: 1000 - 2 × 5 - 2 × 10 = 970 pixels for three columns. Column
  // edges at 970 × i / 3, rounded down, are 0, 323, 646 and 970, so the widths are 323, 323 and
  // 324. Rows get (500 - 10 - 10) / 2 = 240 each, and the second starts at 5 + 240 + 10 = 255.
  SplitRequest r{"", 2, 3, 10, 5, kBatch};
  auto t = grid_tiles(1000, 500, r);
  ASSERT_EQ(t.size(), 6u);
  auto eq = [](const TileRect& a, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    EXPECT_EQ(a.x, x);
    EXPECT_EQ(a.y, y);
    EXPECT_EQ(a.width, w);
    EXPECT_EQ(a.height, h);
  };
  eq(t[0], 5, 5, 323, 240);
  eq(t[1], 338, 5, 323, 240);
  eq(t[2], 671, 5, 324, 240);
  eq(t[5], 671, 255, 324, 240);
  auto narrow = grid_tiles(10, 5, SplitRequest{"", 1, 3, 0, 0, kBatch});
  eq(narrow[0], 0, 0, 3, 5);
  eq(narrow[1], 3, 0, 3, 5);
  eq(narrow[2], 6, 0, 4, 5);
}

TEST_F(GridSplitTest, TilesManifestAndARepeatThatChangesNothing) {
  const imaging::Image im = test::noise_image(60, 40, 4, 2);
  const std::string src = source(im);
  auto r = split_image_grid(request(src, 2, 3));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->source_width, 60u);
  ASSERT_EQ(r->assets.size(), 6u);
  const SplitTile& t5 = r->assets[5];
  // The id counts tiles from 0 while the file name counts from 1 in two digits, so the last of six
  // tiles is -5 here and -06 below.
  EXPECT_EQ(t5.id, std::string("split-") + kBatch + "-5");
  EXPECT_EQ(t5.name, std::string("skill-split-") + kBatch + "-06.png");
  EXPECT_EQ(t5.row, 1u);
  EXPECT_EQ(t5.column, 2u);
  EXPECT_EQ(t5.source, "split");
  EXPECT_EQ(t5.width, 20u);
  EXPECT_TRUE(t5.imported_at.ends_with("Z"));
  ASSERT_EQ(t5.thumbnail.rfind("data:image/png;base64,", 0), 0u);
  // The thumbnail is wider than the 20-pixel tile, so small tiles are enlarged for it.
  EXPECT_EQ(test::decode_data_url(t5.thumbnail).width, 360u);
  // The tile holds exactly the source's pixels.
  auto tile = imaging::decode_image_bounded(*read_file(t5.local_path));
  ASSERT_TRUE(tile.ok());
  EXPECT_EQ(tile->channels, 4);
  // Tile 5 is row 1, column 2, so it starts at x = 40, y = 20. Its first pixel is source pixel 20
  // × 60 + 40 = 1240, times 4 channels.
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 20; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(tile->pixels[(y * 20 + x) * 4 + c], im.pixels[((y + 20) * 60 + x + 40) * 4 + c]);
  auto manifest = json::parse_bytes(*read_file(assets() / (std::string("skill-split-") + kBatch + ".json")));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(json::to_compact(*manifest).substr(0, 40), "{\"columns\":3,\"gap\":0,\"margin\":0,\"rows\":2");

  auto before = snapshot_dir(assets());
  auto again = split_image_grid(request(src, 2, 3));
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->assets[5].local_path, t5.local_path);
  EXPECT_EQ(snapshot_dir(assets()), before);
  EXPECT_EQ(split_image_grid(request(src, 2, 3, 1)).message(), "切分批次参数已改变，请创建新批次。");
  // New pixels at the same path and size: the batch is tied to the content of its source as well
  // as to the grid numbers. The snapshot is taken again because the source itself lies in the
  // assets folder.
  ASSERT_TRUE(write_file(src, test::png_of(test::noise_image(60, 40, 4, 3))));
  before = snapshot_dir(assets());
  EXPECT_EQ(split_image_grid(request(src, 2, 3)).message(), "切分批次参数已改变，请创建新批次。");
  EXPECT_EQ(snapshot_dir(assets()), before);
}

TEST_F(GridSplitTest, RefusalsLeaveTheFolderAsItWas) {
  const std::string src = source(test::noise_image(10, 5));
  const std::string outside = (home_.path() / "elsewhere.png").string();
  ASSERT_TRUE(write_file(outside, test::png_of(test::noise_image(10, 5))));
  auto before = snapshot_dir(assets());
  struct Case {
    SplitRequest req;
    std::string message;
  };
  // The first request has both numbers in range but asks for 10 × 7 = 70 tiles. In the fourth, two
  // gaps of 4 leave 10 - 8 = 2 pixels for three columns. Text that is no UUID gets a different
  // message from a real UUID in a non-canonical spelling.
  std::vector<Case> cases = {
      {{src, 10, 7, 0, 0, kBatch}, "切分行列须为 1–10，且总数不能超过 64。"},
      {{src, 0, 1, 0, 0, kBatch}, "切分行列须为 1–10，且总数不能超过 64。"},
      {{src, 1, 11, 0, 0, kBatch}, "切分行列须为 1–10，且总数不能超过 64。"},
      {{src, 1, 3, 4, 0, kBatch}, "边距、间距或切分数量过大，不能产生空图片。"},
      {{src, 1, 1, 0, 0, "not-a-uuid"}, "切分批次 ID 无效。"},
      {{src, 1, 1, 0, 0, "67E55044-10B1-426F-9247-BB680E5FE0C8"}, "切分批次必须为规范 UUID。"},
      {{src, 1, 1, 0, 0, "67e5504410b1426f9247bb680e5fe0c8"}, "切分批次必须为规范 UUID。"},
      {{outside, 1, 1, 0, 0, kBatch}, "只能使用已导入或已生成的本地素材。"},
  };
  for (const auto& c : cases) EXPECT_EQ(split_image_grid(c.req).message(), c.message);
  EXPECT_EQ(snapshot_dir(assets()), before);
  // Exactly one pixel a tile: (3 - 1) × 2 + 3 = 7 wide passes at gap 2 only when wide enough.
  EXPECT_TRUE(split_image_grid(SplitRequest{src, 1, 3, 0, 0, kBatch}).ok());
}

TEST_F(GridSplitTest, ADamagedManifestOrAReplacedTileStopsTheBatch) {
  const std::string src = source(test::noise_image(30, 30));
  const fs::path manifest = assets() / (std::string("skill-split-") + kBatch + ".json");
  ASSERT_TRUE(write_file(manifest, "{not json"));
  EXPECT_EQ(split_image_grid(request(src, 2, 2)).message(), "切分批次清单损坏，原文件已保留。");
  EXPECT_EQ(read_file(manifest), "{not json");
  // With the broken manifest gone, the same batch ID can be split from scratch.
  fs::remove(manifest);
  ASSERT_TRUE(split_image_grid(request(src, 2, 2)).ok());
  // The manifest still matches the request here, so the refusal comes from comparing the tile's
  // bytes on disk.
  ASSERT_TRUE(write_file(assets() / (std::string("skill-split-") + kBatch + "-02.png"), "other"));
  EXPECT_EQ(split_image_grid(request(src, 2, 2)).message(), "目标文件已存在且内容不同，已保留原文件；请使用新版本目录。");
}

TEST(SplitRequestReader, RefusesUnknownKeysAndDefaultsGaps) {
  auto v = json::parse_bytes(R"({"sourcePath":"/a","rows":1,"columns":2,"batchId":"b"})");
  auto r = read_split_request(std::move(*v));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->gap, 0u);
  auto extra = json::parse_bytes(R"({"sourcePath":"/a","rows":1,"columns":2,"batchId":"b","x":1})");
  EXPECT_FALSE(read_split_request(std::move(*extra)).ok());
  auto negative = json::parse_bytes(R"({"sourcePath":"/a","rows":-1,"columns":2,"batchId":"b"})");
  EXPECT_FALSE(read_split_request(std::move(*negative)).ok());
}

}  // namespace
}  // namespace lumidra::media
