/*
 * Checks how image files become JPEG data URLs and thumbnails: their size limits, error texts,
 * upright orientation, and the cache that spares a second conversion. The cache is shared by the
 * whole process, so the fixture empties it before each test. To tell a cached answer from a new
 * conversion, tests swap a file's bytes while keeping its length and modification time. The
 * preflight tests at the end count references and add up the decoded sizes of such URLs.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "imaging/resize.h"
#include "media/data_url.h"
#include "media/media_images.h"
#include "media/preflight.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::media {
namespace {
namespace fs = std::filesystem;
using lumidra::test::TempDir;
using lumidra::test::write_file;

class DataUrlTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_data_url_cache_for_tests(); }
  TempDir dir_;
  std::string put(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    EXPECT_TRUE(write_file(p, bytes));
    return p.string();
  }
};

// Rewrites a file with other bytes of the same length and gives it back its
// old modification time: a cached conversion is then still served.
void replace_keeping_stamp(const std::string& path, const std::string& bytes) {
  // Read before the write, which would renew the modification time that has to be put back.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(write_file(path, bytes));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(DataUrlTest, SizesAndFormatByContent) {
  struct Case {
    std::uint32_t w, h, longest, ow, oh;
  };
  // The sides keep their ratio in whole pixels: 2000 x 1024 / 3000 is 682.67, taken as 682, and
  // 682 x 1.5 is 1023. Likewise 202.5 becomes 202, and 202 x 16 / 9 gives 359. The 800 x 600
  // picture already fits and is not enlarged.
  for (Case c : std::vector<Case>{{3000, 2000, 1024, 1023, 682}, {800, 600, 1024, 800, 600}, {1920, 1080, 360, 359, 202}}) {
    // A PNG named .jpg: the content decides.
    std::string p = put("img" + std::to_string(c.w) + ".jpg", test::png_of(test::gradient_image(c.w, c.h)));
    // The limit selects the function under test: 1024 for the full URL, 360 for the thumbnail. The
    // thumbnail is a plain string, so it is wrapped to share the checks below.
    auto url = c.longest == 1024 ? image_file_to_data_url(p) : Result<std::string>(thumbnail_data_url(p));
    ASSERT_TRUE(url.ok()) << url.message();
    ASSERT_EQ(url->rfind("data:image/jpeg;base64,", 0), 0u);
    imaging::Image im = test::decode_data_url(*url);
    EXPECT_EQ(im.width, c.ow);
    EXPECT_EQ(im.height, c.oh);
  }
  // A GIF signature with no picture behind it: the full conversion reports a decoding error, while
  // the thumbnail signals any of the failures here with an empty string.
  std::string gif = put("a.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00");
  EXPECT_EQ(image_file_to_data_url(gif).message().rfind("图片解码失败：", 0), 0u);
  EXPECT_EQ(thumbnail_data_url(gif), "");
  EXPECT_EQ(thumbnail_data_url(put("t.txt", "hello")), "");
  EXPECT_EQ(thumbnail_data_url((dir_ / "missing.png").string()), "");
}

TEST_F(DataUrlTest, LimitsAndMessages) {
  std::string png = test::png_of(test::gradient_image(64, 64));
  // Zeros after the end of the PNG bring the file to exactly 25 x 1024 x 1024 bytes without
  // disturbing the picture. That size still passes, and one byte more is refused.
  std::string exact = png + std::string(26'214'400 - png.size(), '\0');
  std::string p = put("exact.png", exact);
  EXPECT_TRUE(image_file_to_data_url(p).ok());
  std::string over = put("over.png", exact + "x");
  EXPECT_EQ(image_file_to_data_url(over).message(), "图片超过 25MB：" + over);
  EXPECT_EQ(image_file_to_data_url((dir_ / "none.png").string()).message(),
            "读取本地图片失败：No such file or directory (os error 2)");
  EXPECT_EQ(image_file_to_data_url("").message(), "读取本地图片失败：No such file or directory (os error 2)");

  auto skipped = reference_paths_to_data_urls({"", "   ", p});
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->size(), 1u);
  // Unlike the reference functions, which skip empty and blank paths, this one treats an empty
  // path as a file that cannot be read.
  EXPECT_EQ(encode_request_images_blocking({"", p}).message().rfind("读取本地图片失败：", 0), 0u);
  EXPECT_TRUE(encode_reference_images_blocking({" "})->empty());
}

TEST_F(DataUrlTest, LargeFirstEncodingIsRedoneSmaller) {
  std::string noise = test::png_of(test::noise_image(1024, 1024, 3, 5));
  auto first = encode_jpeg_scaled(test::span_of(noise), 1024, 85);
  ASSERT_TRUE(first.ok());
  // Guards the test itself: if the first encoding fitted, the smaller second pass to 768 pixels
  // would not be exercised.
  ASSERT_GT(first->size(), kDataUrlSecondPassBytes) << "the fixture must exceed the first limit";
  auto url = image_file_to_data_url(put("noise.png", noise));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(test::decode_data_url(*url).width, 768u);
}

TEST_F(DataUrlTest, CacheByCanonicalPathAndStamp) {
  std::string a = put("a.png", test::png_of(test::gradient_image(100, 80)));
  auto first = image_file_to_data_url(a);
  ASSERT_TRUE(first.ok());
  // Same length and time: the cache answers, through another spelling too.
  replace_keeping_stamp(a, test::png_of(test::noise_image(100, 80)).substr(0, fs::file_size(a)));
  EXPECT_EQ(*image_file_to_data_url(a), *first);
  // The extra "." spells the path differently, but it resolves to the same file and so to the same
  // cache entry.
  EXPECT_EQ(*image_file_to_data_url((dir_.path() / "." / "a.png").string()), *first);
  // A new modification time: converted again.
  std::string changed = test::png_of(test::noise_image(100, 80, 3, 9));
  // A plain write renews the time stamp, so the entry no longer matches and the new picture must
  // come out.
  ASSERT_TRUE(write_file(a, changed));
  auto again = image_file_to_data_url(a);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *first);
}

TEST_F(DataUrlTest, ThirtyThirdFileEvictsTheLeastRecentlyUsed) {
  std::vector<std::string> files;
  for (int i = 0; i < 33; ++i) files.push_back(put(std::to_string(i) + ".png", test::png_of(test::noise_image(16, 16, 3, i))));
  std::vector<std::string> urls;
  // Fills the cache with 32 entries, file 0 being the oldest and file 31 the newest.
  for (int i = 0; i < 32; ++i) urls.push_back(*image_file_to_data_url(files[i]));
  ASSERT_EQ(*image_file_to_data_url(files[0]), urls[0]);  // a hit makes 0 the most recent; 1 is now the oldest
  ASSERT_TRUE(image_file_to_data_url(files[32]).ok());
  const std::string other = test::png_of(test::noise_image(16, 16, 3, 99));
  // The files now hold other bytes under their old stamps. An unchanged URL can therefore come
  // only from the cache, and a different result means that the entry was gone.
  for (int i : {0, 1, 2}) replace_keeping_stamp(files[i], other.substr(0, fs::file_size(files[i])));
  EXPECT_EQ(*image_file_to_data_url(files[0]), urls[0]);
  // Checked before file 1, because converting file 1 again stores a new entry, and that could push
  // out file 2, the next oldest.
  EXPECT_EQ(*image_file_to_data_url(files[2]), urls[2]);
  auto evicted = image_file_to_data_url(files[1]);  // re-decoded: other bytes (or undecodable)
  EXPECT_TRUE(!evicted.ok() || *evicted != urls[1]);
}

// A JPEG twice the size asked for or more is shrunk while decoding: the
// result has the sides a full decode gives and the same picture, on both
// sides of the factor of two and at the exact fits of 1/2, 1/4 and 1/8.
TEST_F(DataUrlTest, LargeJpegsShrinkWhileDecodedToTheSameSidesAndPicture) {
  struct Case {
    std::uint32_t w, h;
  };
  // Against the target of 1024, a width of 2047 is just under twice, 2048, 4096 and 8192 are
  // exactly 2, 4 and 8 times, and 3000 lies in between. 6000 x 90 leaves a side of about 15
  // pixels, and in 1200 x 4100 the height is the longest side.
  for (Case c : std::vector<Case>{{3000, 2000}, {2047, 1400}, {2048, 1536}, {4096, 3072}, {8192, 512}, {6000, 90}, {1200, 4100}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string jpeg = test::jpeg_of(test::gradient_image(c.w, c.h));
    const std::string p = put("big" + std::to_string(c.w) + ".jpg", jpeg);
    auto url = image_file_to_data_url(p);
    ASSERT_TRUE(url.ok()) << url.message();
    auto full = imaging::decode_image_bounded(jpeg);
    ASSERT_TRUE(full.ok());
    const imaging::Size to = imaging::fit_longest_side({c.w, c.h}, 1024);
    // The yardstick is a full decode followed by one resize. Pictures are compared instead of
    // bytes, because JPEG loses detail and the two routes differ slightly.
    test::expect_same_picture(test::decode_data_url(*url), imaging::resize(*full, to, imaging::Filter::kLanczos3));
  }
}

// Callers at once, several for each of a few files: each gets what a
// conversion of its own file alone gives.
TEST_F(DataUrlTest, ConcurrentCallersShareOneResultPerFile) {
  std::vector<std::string> paths, alone;
  for (std::uint32_t i = 0; i < 4; ++i) {
    paths.push_back(put("c" + std::to_string(i) + ".jpg", test::jpeg_of(test::gradient_image(1500 + 300 * i, 900))));
    alone.push_back(*image_file_to_data_url(paths.back()));
  }
  // The reference conversions above filled the cache; without this the threads would merely read
  // those results back.
  clear_data_url_cache_for_tests();
  std::vector<std::string> got(16);
  std::vector<std::thread> callers;
  // Sixteen callers over four files make four for each. Every thread writes its own element of a
  // vector that is already full size, so no lock is needed.
  for (std::size_t k = 0; k < got.size(); ++k)
    callers.emplace_back([&, k] { got[k] = *image_file_to_data_url(paths[k % paths.size()]); });
  for (std::thread& t : callers) t.join();
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], alone[k % paths.size()]) << k;
}

TEST_F(DataUrlTest, PhonePhotosComeOutUprightInUrlsAndThumbnails) {
  for (const char* kind : {"Landscape", "Portrait"}) {
    // The picture ending in _1 is the yardstick; the files numbered 2 to 8 must come out looking
    // the same as it does.
    const std::string upright = (test::exif_corpus() / (std::string(kind) + "_1.jpg")).string();
    imaging::Image want_url = test::decode_data_url(*image_file_to_data_url(upright));
    imaging::Image want_thumb = test::decode_data_url(thumbnail_data_url(upright));
    for (int n = 2; n <= 8; ++n) {
      std::string name = std::string(kind) + "_" + std::to_string(n) + ".jpg";
      SCOPED_TRACE(name);
      const std::string path = (test::exif_corpus() / name).string();
      auto url = image_file_to_data_url(path);
      ASSERT_TRUE(url.ok()) << url.message();
      test::expect_same_picture(test::decode_data_url(*url), want_url);
      test::expect_same_picture(test::decode_data_url(thumbnail_data_url(path)), want_thumb);
    }
  }
}

TEST(Preflight, CountsAndDecodedSizes) {
  EXPECT_TRUE(check_multimodal_reference_count(9).ok());
  EXPECT_EQ(check_multimodal_reference_count(10).message(), "多模态提示词最多支持 9 张参考图，当前共 10 张，请减少 1 张后重试。");
  // Zero references are refused as well, with the same message and nothing to take away.
  EXPECT_EQ(check_multimodal_reference_count(0).message(), "多模态提示词最多支持 9 张参考图，当前共 0 张，请减少 0 张后重试。");
  EXPECT_EQ(data_url_decoded_size("data:image/jpeg;base64,"), 0u);
  // Four characters after the comma stand for three bytes, less one for each "=" at the end. A
  // length that is not a multiple of four, or a text without a comma, has no size.
  EXPECT_EQ(data_url_decoded_size("x,abcd"), 3u);
  EXPECT_EQ(data_url_decoded_size("x,abc="), 2u);
  EXPECT_EQ(data_url_decoded_size("x,ab=="), 1u);
  EXPECT_EQ(data_url_decoded_size("x,abcde"), std::nullopt);
  EXPECT_EQ(data_url_decoded_size("abcd"), std::nullopt);
}

TEST_F(DataUrlTest, PreflightMeasuresDistinctTextsOncePerCall) {
  std::string a = put("a.png", test::png_of(test::gradient_image(300, 200)));
  std::string b = put("b.png", test::png_of(test::noise_image(50, 50)));
  auto size_of = [](const std::string& p) { return *data_url_decoded_size(*image_file_to_data_url(p)); };
  // The repeated a counts once within its group, so the first group has 2 references and the bytes
  // of a plus b. File b is counted again in the second group.
  auto groups = preflight_prompt_references_blocking({{a, a, b}, {b}});
  ASSERT_TRUE(groups.ok()) << groups.message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].reference_count, 2u);
  EXPECT_EQ((*groups)[0].total_decoded_bytes, size_of(a) + size_of(b));
  EXPECT_TRUE((*groups)[0].allowed);
  EXPECT_EQ((*groups)[1].total_decoded_bytes, size_of(b));
  // One unreadable file fails the whole call, although the first group on its own would pass.
  EXPECT_EQ(preflight_prompt_references_blocking({{a}, {(dir_ / "gone.png").string()}}).message().rfind("读取本地图片失败：", 0), 0u);
  EXPECT_EQ(preflight_prompt_references_blocking({{}}).message(), "多模态提示词最多支持 9 张参考图，当前共 0 张，请减少 0 张后重试。");
}

}  // namespace
}  // namespace lumidra::media
