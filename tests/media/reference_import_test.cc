/*
 * Imports picture and video files into a temporary home and checks the stored bytes, the generated
 * names and ids, the thumbnails and the refusal messages. Input files are written to a separate
 * temporary inbox, so counting the entries of the assets folder shows just what an import left
 * behind. Several tests place valid files ahead of a bad one, to show that a failing call keeps
 * none of its files. File name cleaning is also tested directly, without touching the disk.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "config/scoped_env.h"
#include "json/value.h"
#include "media/media_images.h"
#include "media/reference_import.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::media {
namespace {
namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using lumidra::test::TempDir;
using lumidra::test::write_file;

class ImportTest : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir inbox_;
  lumidra::test::ScopedEnv env_{"HOME", home_.path().string()};
  fs::path assets() const { return home_.path() / ".lumidra" / "assets"; }
  // Returns the full path that the import expects. A name may contain a subfolder, but the test
  // then creates that folder first.
  std::string put(const std::string& name, const std::string& bytes) {
    fs::path p = inbox_ / name;
    EXPECT_TRUE(write_file(p, bytes));
    return p.string();
  }
  std::size_t stored_count() const {
    std::error_code ec;
    // A refused call may never create the folder, and a directory_iterator on a missing path would
    // throw, so that case counts as zero.
    if (!fs::exists(assets(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(assets()), fs::directory_iterator()));
  }
};

TEST_F(ImportTest, StoresBytesUnderATimedNameWithTheExtensionOfTheContent) {
  // JPEG bytes go in under a .png name, so the .jpg expected below can only come from the content.
  const std::string jpeg = test::jpeg_of(test::gradient_image(400, 300));
  auto assets_or = import_reference_files({put("photo.png", jpeg)}, "local", false);
  ASSERT_TRUE(assets_or.ok()) << assets_or.message();
  ASSERT_EQ(assets_or->size(), 1u);
  const ReferenceAsset& a = assets_or->front();
  EXPECT_EQ(a.name, "photo.jpg");
  // The import time links the record to the disk: it starts the file name, followed by an
  // underscore, and the id, followed by a hyphen.
  EXPECT_EQ(fs::path(a.local_path).filename().string(), a.imported_at + "_photo.jpg");
  EXPECT_EQ(fs::path(a.local_path).parent_path(), assets());
  EXPECT_EQ(read_file(a.local_path), jpeg);
  EXPECT_EQ(a.id.substr(0, a.imported_at.size() + 1), a.imported_at + "-");
  EXPECT_EQ(a.source, "local");
  EXPECT_EQ(a.analysis_status, "pending");
  EXPECT_EQ(a.analysis, "");
  ASSERT_EQ(a.thumbnail.rfind("data:image/jpeg;base64,", 0), 0u);
  imaging::Image thumb = test::decode_data_url(a.thumbnail);
  // The 400 × 300 picture is scaled to a width of 360 with its proportions kept: 300 × 360 / 400 =
  // 270.
  EXPECT_EQ(thumb.width, 360u);
  EXPECT_EQ(thumb.height, 270u);
  EXPECT_EQ(json::write(a).substr(0, 7), "{\"id\":\"");
}

TEST_F(ImportTest, RefusalsBeforeStoringLeaveNoFolder) {
  // None of these paths exists, so getting the count message proves that the limit is checked
  // before a file is opened.
  std::vector<std::string> thirteen(13, "/nowhere/missing.png");
  EXPECT_EQ(import_reference_files(thirteen, "local", false).message(), "一次最多导入 12 张参考图。");
  // The list is empty, yet the call fails: the source word is checked first, and its case matters.
  EXPECT_EQ(import_reference_files({}, "Local", false).message(), "参考图来源无效。");
  EXPECT_EQ(import_reference_files({inbox_.path().string()}, "drop", false).message(),
            "参考图路径不是文件：" + inbox_.path().string());
  EXPECT_EQ(import_reference_files({"/nowhere/x.png"}, "drop", false).message(),
            "读取参考图信息失败（/nowhere/x.png）：No such file or directory (os error 2)");
  // One byte above 40 × 1024 × 1024 = 41,943,040. The content is no image either, so the size
  // message shows that size is tested before content. The wording depends on whether video import
  // is on.
  std::string big = put("big.png", std::string(41'943'041, 'x'));
  EXPECT_EQ(import_reference_files({big}, "local", false).message(), "单张参考图不能超过 40 MB。");
  EXPECT_EQ(import_reference_files({big}, "local", true).message(), "图片不能超过 40 MB。");
  auto empty = import_reference_files({}, "local", false);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(home_.path() / ".lumidra"));
}

TEST_F(ImportTest, ContentDecidesAndAFailureRemovesWhatTheCallStored) {
  const std::string png = test::png_of(test::noise_image(20, 10));
  struct Case {
    std::string name, bytes, message;
  };
  // Half of the file still carries the PNG signature, so it is recognized as a PNG and fails only
  // when decoded. That gives a different message from the unrecognized files below.
  const std::string truncated = png.substr(0, png.size() / 2);
  for (const Case& c : std::vector<Case>{
           {"anim.gif", "GIF89a\x01\x00\x01\x00", "仅支持 PNG、JPEG 和 WebP 参考图。"},
           {"shot.bmp", "BM\x10\x00\x00\x00", "仅支持 PNG、JPEG 和 WebP 参考图。"},
           {"notes.png", "just some text", "文件内容不是受支持的图片。"},
           {"clip.mp4", "....ftypisom", "文件内容不是受支持的图片。"},
       }) {
    SCOPED_TRACE(c.name);
    // The two good files come first, so the zero count below means that nothing from them remains
    // once the third is refused.
    auto r = import_reference_files({put("a.png", png), put("b.png", png), put(c.name, c.bytes)}, "drop", false);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(stored_count(), 0u);
  }
  auto r = import_reference_files({put("a.png", png), put("cut.png", truncated)}, "drop", false);
  EXPECT_EQ(r.message().rfind("参考素材不是有效图片：", 0), 0u) << r.message();
  EXPECT_EQ(stored_count(), 0u);
}

TEST_F(ImportTest, EqualNamesInOneCallGetDistinctFilesAndIds) {
  const std::string png = test::png_of(test::noise_image(8, 8));
  fs::create_directories(inbox_ / "x");
  fs::create_directories(inbox_ / "y");
  auto r = import_reference_files({put("x/a.png", png), put("y/a.png", png), put("x/my photo (1).png", png)},
                                  "clipboard", false);
  ASSERT_TRUE(r.ok()) << r.message();
  std::set<std::string> paths, ids;
  for (const auto& a : *r) {
    paths.insert(a.local_path);
    ids.insert(a.id);
    EXPECT_EQ(read_file(a.local_path), png);
  }
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(ids.size(), 3u);
  // The visible name may repeat within one call; the stored path and the id are what tell the
  // assets apart.
  EXPECT_EQ((*r)[0].name, "a.png");
  EXPECT_EQ((*r)[1].name, "a.png");
  // The space and the opening parenthesis each become an underscore, which gives the double one.
  EXPECT_EQ((*r)[2].name, "my_photo__1_.png");
}

TEST_F(ImportTest, VideosWithVideoImportOnly) {
  // The explicit length 4 is needed because a C string would end at the first zero byte. The
  // marker ftyp then starts at offset 4, and the whole file has 4 + 8 + 100 = 112 bytes.
  std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string(100, '\0');
  auto r = import_reference_files({put("a.MP4", mp4)}, "drop", true);
  ASSERT_TRUE(r.ok()) << r.message();
  // Unlike the renamed picture, a video keeps the upper-case extension it came with.
  EXPECT_EQ(fs::path((*r)[0].local_path).filename().string(), (*r)[0].imported_at + "_a.MP4");
  EXPECT_EQ((*r)[0].thumbnail, "");
  auto item = reference_to_canvas_media_item((*r)[0]);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->media_kind, "video");
  EXPECT_EQ(item->size_bytes, mp4.size());
  std::string text = write_canvas_media_items({*item});
  auto parsed = json::parse_bytes(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_NE(text.find(",\"mediaKind\":\"video\",\"sizeBytes\":" + std::to_string(mp4.size()) + "}"),
            std::string::npos);

  EXPECT_EQ(import_reference_files({put("e.mov", "")}, "drop", true).message(), "参考素材为空。");
  EXPECT_EQ(import_reference_files({put("s.mp4", "12345678901")}, "drop", true).message(),
            "文件内容不是有效的 MP4/MOV 视频。");
  const std::string webp_named_png = put("ok.png", test::png_of(test::noise_image(4, 4)));
  // The text holds ftyp at offset 7 instead of 4, so it is refused. The valid picture ahead of it
  // must not stay behind either.
  EXPECT_EQ(import_reference_files({webp_named_png, put("bad.mov", "0123notftyp.")}, "drop", true).message(),
            "文件内容不是有效的 MP4/MOV 视频。");
  EXPECT_EQ(stored_count(), 1u);  // the first video only
}

TEST(SanitizeName, KeepsWordsAndNonAsciiAndReplacesTheRest) {
  struct Case {
    std::string in, out;
  };
  // Both slash and backslash separate folders, and a trailing slash is ignored. Names that are
  // empty, only dots or not valid UTF-8 fall back to reference.png.
  for (const Case& c : std::vector<Case>{{"my photo (1).png", "my_photo__1_.png"},
                                         {"C:\\Users\\me\\图片 一.jpg", "图片_一.jpg"},
                                         {"/a/b/c.webp", "c.webp"},
                                         {"", "reference.png"},
                                         {"..", "reference.png"},
                                         {"dir/", "dir"},
                                         {std::string("bad\xff.png"), "reference.png"}}) {
    EXPECT_EQ(sanitize_reference_file_name(c.in), c.out) << c.in;
  }
  EXPECT_TRUE(is_video_path("/x/A.MoV"));
  EXPECT_FALSE(is_video_path("/x/mp4"));
  // A leading dot marks a hidden file, not an extension.
  EXPECT_FALSE(is_video_path("/x/.mp4"));
}

TEST_F(ImportTest, LongNamesAreCutToALinuxFileName) {
  std::string stem;
  // Each character takes 3 bytes in UTF-8, so the stem alone has 360 bytes, above the 255 that a
  // Linux file name may have. The cut must fall between characters and keep the extension, while
  // the record's name stays whole.
  for (int i = 0; i < 120; ++i) stem += "图";
  auto r = save_reference_image(stem + ".png", test::png_of(test::noise_image(4, 4)), "local");
  ASSERT_TRUE(r.ok()) << r.message();
  const std::string file = fs::path(r->local_path).filename().string();
  EXPECT_LE(file.size(), 255u);
  EXPECT_TRUE(file.ends_with("图.png"));
  EXPECT_EQ(r->name, stem + ".png");
}

TEST_F(ImportTest, InvalidUtf8NameBecomesReference) {
  // Linux file names are plain bytes, so such a file can really exist on disk.
  std::string bad = std::string("x\xff") + ".png";
  auto r = import_reference_files({put(bad, test::png_of(test::noise_image(4, 4)))}, "local", false);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ((*r)[0].name, "reference.png");
}

}  // namespace
}  // namespace lumidra::media
