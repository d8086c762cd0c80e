#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "imaging/image.h"
#include "media/clipboard_paste.h"
#include "media/media_images.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::media {
namespace {
namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::TempDir;
using lumidra::test::write_file;

class PasteTest : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir files_;
  lumidra::test::ScopedEnv env_{"HOME", home_.path().string()};
  lib::MemoryClipboard clipboard_;
  std::string put(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(write_file(files_ / name, bytes));
    return (files_ / name).string();
  }
};

TEST_F(PasteTest, NothingUsableIsAnEmptyList) {
  auto r = paste_clipboard_references(&clipboard_, false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(paste_clipboard_references(nullptr, true)->empty());
  EXPECT_FALSE(fs::exists(home_.path() / ".lumidra"));
}

TEST_F(PasteTest, AFileListWinsAndKeepsOnlyImagesOrVideos) {
  const std::string png = test::png_of(test::noise_image(6, 6));
  const std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypmp42" + std::string(20, '\0');
  clipboard_.set_file_paths({put("a.png", png), put("doc.pdf", "%PDF"), put("b.PNG", png), put("v.mp4", mp4)});
  clipboard_.set_image_png(png);
  auto refs = paste_clipboard_references(&clipboard_, false);
  ASSERT_TRUE(refs.ok()) << refs.message();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].source, "clipboard");
  auto canvas = paste_clipboard_references(&clipboard_, true);
  ASSERT_TRUE(canvas.ok()) << canvas.message();
  EXPECT_EQ(canvas->size(), 3u);

  std::vector<std::string> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back(put(std::to_string(i) + ".png", png));
  clipboard_.set_file_paths(thirteen);
  EXPECT_EQ(paste_clipboard_references(&clipboard_, false).message(), "一次最多导入 12 张参考图。");
}

TEST_F(PasteTest, AnImageIsStoredAsAnRgbPngNamedClipboard) {
  clipboard_.set_file_paths({put("only.pdf", "%PDF")});
  clipboard_.set_image_png(test::png_of(test::noise_image(30, 20, 4)));
  auto r = paste_clipboard_references(&clipboard_, false);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "clipboard.png");
  EXPECT_EQ(fs::path((*r)[0].local_path).filename().string(), (*r)[0].imported_at + "_clipboard.png");
  auto stored = imaging::decode_image_bounded(*read_file((*r)[0].local_path));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->channels, 3);
  EXPECT_EQ(stored->bit_depth, 8);
}

TEST_F(PasteTest, TheBitmapFormDecidesTheSizeLimit) {
  // 3840×2160 at four bytes a pixel fits 40 MiB; 5120×2880 does not.
  imaging::Image small;
  small.width = 3840;
  small.height = 2160;
  small.channels = 3;
  small.pixels.assign(std::size_t{3840} * 2160 * 3, 90);
  clipboard_.set_image_png(test::png_of(small));
  EXPECT_TRUE(paste_clipboard_references(&clipboard_, false).ok());
  imaging::Image big = small;
  big.width = 5120;
  big.height = 2880;
  big.pixels.assign(std::size_t{5120} * 2880 * 3, 90);
  clipboard_.set_image_png(test::png_of(big));
  EXPECT_EQ(paste_clipboard_references(&clipboard_, false).message(), "单张参考图不能超过 40 MB。");
}

}  // namespace
}  // namespace lumidra::media
