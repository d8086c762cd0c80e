/*
 * Sources are written into a temporary directory, turned into WebP previews through the cache
 * functions, and read back with libwebp to compare pixels. The order is fixed: a key is taken from
 * the source, the job writes files under that key, and serving looks them up by key and size. The
 * remaining tests hold the exact refusal messages, the repair of a damaged preview, the turning of
 * rotated photos and the rules by which old files are pruned. Each fixture has its own directory,
 * so the cache starts out absent.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <gtest/gtest.h>

#include <cstring>

#include "image_preview/preview_cache.h"
#include "imaging/resize.h"
#include "imaging/webp_lossless.h"
#include "media/media_images.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::image_preview {
namespace {
namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::TempDir;
using lumidra::test::write_file;
namespace mt = lumidra::media::test;

class PreviewCacheTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path cache() const { return dir_ / "cache"; }
  fs::path put(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(write_file(dir_ / name, bytes));
    return dir_ / name;
  }
  // Runs the job and gives the three previews.
  std::vector<ImagePreview> make(const fs::path& source) {
    // The key has to come first, since the job checks it against the source as it then stands and
    // the lookup uses the same key.
    auto key = preview_cache_key(source);
    EXPECT_TRUE(key.ok()) << key.message();
    Status job = ensure_preview_files(cache(), *key, source);
    EXPECT_TRUE(job.ok()) << job.message();
    std::vector<ImagePreview> out;
    for (std::uint32_t s : kPreviewSizes) {
      auto p = serve_cached_preview(cache(), *key, s);
      EXPECT_TRUE(p.ok());
      // A size that cannot be served is left out rather than filled in, so callers check for three
      // entries before they index. The order is that of kPreviewSizes: 256, 512, 1024.
      if (p.ok()) out.push_back(*p);
    }
    return out;
  }
};

// Gives RGBA pixels copied out of the buffer libwebp allocated, which is then released with
// WebPFree. Undecodable data fails the test and gives an empty image.
imaging::Image decode_webp(const fs::path& file) {
  auto bytes = read_file(file);
  EXPECT_TRUE(bytes);
  int w = 0, h = 0;
  std::uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size(), &w, &h);
  imaging::Image im;
  EXPECT_NE(px, nullptr);
  if (!px) return im;
  im.width = w;
  im.height = h;
  im.channels = 4;
  im.pixels.assign(px, px + std::size_t(w) * h * 4);
  WebPFree(px);
  return im;
}

TEST_F(PreviewCacheTest, ThreeSizesFromTheBaseImageDecodeToTheScaledPixels) {
  // The source is smaller than the previews and is scaled up: 100x50 times 10.24 is 1024x512, and
  // the 256 preview keeps the 2:1 shape with a height of 128.
  const imaging::Image source = mt::noise_image(100, 50, 3, 4);
  auto previews = make(put("small.png", mt::png_of(source)));
  ASSERT_EQ(previews.size(), 3u);
  EXPECT_EQ(previews[0].width, 256u);
  EXPECT_EQ(previews[0].height, 128u);
  EXPECT_EQ(previews[1].width, 512u);
  EXPECT_EQ(previews[2].width, 1024u);
  EXPECT_EQ(previews[2].height, 512u);
  const imaging::Image base = imaging::to_rgba8(imaging::resize(source, {1024, 512}, imaging::Filter::kTriangle));
  EXPECT_EQ(decode_webp(previews[2].path).pixels, base.pixels);
  // The small preview is expected to come from the 1024 base, not from the source. Scaling
  // straight from the source could give other pixel values, so this pins the two-step path.
  const imaging::Image p256 = imaging::to_rgba8(imaging::resize(base, {256, 128}, imaging::Filter::kTriangle));
  EXPECT_EQ(decode_webp(previews[0].path).pixels, p256.pixels);
  EXPECT_EQ(previews[0].fingerprint.size(), 64u);
  EXPECT_EQ(fs::path(previews[0].path).filename().string(), previews[0].fingerprint + "-256.webp");

  // The file is the simple lossless form, byte by byte at the front.
  auto f = *read_file(previews[0].path);
  EXPECT_EQ(f.substr(0, 4), "RIFF");
  // Bytes 4 to 7 hold the RIFF length and are passed over. VP8L directly after WEBP means there is
  // no extended header in front of the image data.
  EXPECT_EQ(f.substr(8, 8), "WEBPVP8L");
  EXPECT_EQ(f.find("VP8X"), std::string::npos);
  EXPECT_EQ(f.find("EXIF"), std::string::npos);
  // A temporary file left behind by the job would show up here with another extension.
  for (const auto& e : fs::directory_iterator(cache())) EXPECT_EQ(e.path().extension(), ".webp");
}

TEST_F(PreviewCacheTest, A1024SquareKeepsItsPixels) {
  const imaging::Image source = mt::noise_image(1024, 1024, 4, 8);
  auto previews = make(put("sq.png", mt::png_of(source)));
  ASSERT_EQ(previews.size(), 3u);
  // The source already has the base size, so no resampling takes place and the lossless file must
  // return the same bytes, alpha included.
  EXPECT_EQ(decode_webp(previews[2].path).pixels, source.pixels);
}

TEST_F(PreviewCacheTest, RefusedSourcesAndTheirMessages) {
  auto key_of = [](const fs::path& p) { return *preview_cache_key(p); };
  fs::path wide = put("wide.png", mt::png_of(mt::noise_image(16001, 1)));
  EXPECT_EQ(ensure_preview_files(cache(), key_of(wide), wide).message(), "无法生成预览，请打开原图检查。");
  fs::path gif = put("a.gif", "GIF89a\x01\x00\x01\x00");
  EXPECT_EQ(ensure_preview_files(cache(), key_of(gif), gif).message(), "无法生成预览，请打开原图检查。");
  fs::path bmp_named_jpg = put("b.jpg", mt::png_of(mt::noise_image(5, 5)));
  // PNG bytes under a .jpg name are accepted, so the extension does not have to match the content.
  EXPECT_TRUE(ensure_preview_files(cache(), key_of(bmp_named_jpg), bmp_named_jpg).ok());
  std::string png = mt::png_of(mt::noise_image(40, 40));
  fs::path cut = put("cut.png", png.substr(0, png.size() / 2));
  EXPECT_EQ(ensure_preview_files(cache(), key_of(cut), cut).message(), "无法生成预览，请打开原图检查。");

  EXPECT_EQ(preview_cache_key(dir_ / "none.png").message(), "原图不存在或已被移动。");
  // A directory exists, so it does not get the message for a missing source but the one for the
  // size limit.
  EXPECT_EQ(preview_cache_key(dir_.path()).message(), "原图超过预览大小限制。");
  fs::path sparse = put("sparse.png", "");
  // Growing the empty file with truncate reaches the limit without writing the data. The limit
  // itself is still allowed and one byte more is refused. Taking a key does not decode, so a file
  // of zeros gets one.
  ASSERT_EQ(::truncate(sparse.c_str(), kPreviewSourceMaxBytes), 0);
  EXPECT_TRUE(preview_cache_key(sparse).ok());
  ASSERT_EQ(::truncate(sparse.c_str(), kPreviewSourceMaxBytes + 1), 0);
  EXPECT_EQ(preview_cache_key(sparse).message(), "原图超过预览大小限制。");

  // A key taken before the source changed.
  fs::path src = put("c.png", png);
  const std::string stale = key_of(src);
  ASSERT_TRUE(write_file(src, mt::png_of(mt::noise_image(41, 40))));
  // The source was 40x40 when the key was taken and is 41x40 now. The job must refuse, or the new
  // picture would be stored under the old key.
  EXPECT_EQ(ensure_preview_files(cache(), stale, src).message(), "原图已更新，请重试预览。");
  EXPECT_NE(key_of(src), stale);
}

TEST_F(PreviewCacheTest, DamagedSourcesOfEachFormatAreRefusedAndWriteNothing) {
  const imaging::Image rgba = mt::noise_image(64, 48, 4, 6);
  const std::string webp = *imaging::encode_webp_lossless(rgba.pixels, rgba.width, rgba.height);
  const std::string jpeg = mt::jpeg_of(mt::noise_image(64, 48));
  const std::string png = mt::png_of(rgba);
  std::string bad_png = png;
  bad_png[png.size() / 2] ^= 0x5a;  // a CRC no longer matches
  struct Case {
    std::string name, bytes;
  };
  for (const Case& c : std::vector<Case>{{"cut.webp", webp.substr(0, webp.size() / 2)},
                                         {"head.jpg", jpeg.substr(0, 200)},
                                         {"crc.png", bad_png},
                                         {"empty.png", ""}}) {
    SCOPED_TRACE(c.name);
    fs::path src = put(c.name, c.bytes);
    EXPECT_EQ(ensure_preview_files(cache(), *preview_cache_key(src), src).message(), "无法生成预览，请打开原图检查。");
  }
  // The four refusals above did not even create the cache directory. This has to be checked before
  // the BMP below, which does fill it.
  EXPECT_FALSE(fs::exists(cache()));
  // A BMP is previewed.
  std::string bmp = "BM" + std::string(4, '\0') + std::string(4, '\0') + std::string("\x36\0\0\0", 4);
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // A 2x2 image with 24 bits: each row is 6 bytes padded to 8, which gives the image size of 16.
  // The pixel offset 0x36 is 54, the 14-byte file header plus these 40 bytes. Explicit string
  // lengths keep the embedded zeros.
  bmp += le32(40) + le32(2) + le32(2) + std::string("\x01\0\x18\0", 4) + le32(0) + le32(16) + le32(0) + le32(0) +
         le32(0) + le32(0);
  bmp += std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8) + std::string("\xff\x00\x00\xff\xff\xff\x00\x00", 8);
  fs::path b = put("a.bmp", bmp);
  ASSERT_TRUE(ensure_preview_files(cache(), *preview_cache_key(b), b).ok());
}

TEST_F(PreviewCacheTest, ADamagedPreviewIsRegenerated) {
  fs::path src = put("d.png", mt::png_of(mt::noise_image(30, 30)));
  auto previews = make(src);
  ASSERT_EQ(previews.size(), 3u);
  ASSERT_TRUE(write_file(previews[1].path, "garbage"));
  // Serving looks at the content and not just at whether the file exists. The next make call must
  // then replace the bad file instead of skipping it as already done.
  EXPECT_FALSE(serve_cached_preview(cache(), previews[1].fingerprint, 512).ok());
  EXPECT_EQ(make(src).size(), 3u);
}

TEST_F(PreviewCacheTest, PhonePhotosAreUpright) {
  const fs::path corpus = mt::exif_corpus();
  for (const char* kind : {"Landscape", "Portrait"}) {
    auto want = make(corpus / (std::string(kind) + "_1.jpg"));
    ASSERT_EQ(want.size(), 3u);
    // The variant ending in _1 serves as the reference, and the 512 preview of the other seven
    // must show the same picture.
    const imaging::Image upright = decode_webp(want[1].path);
    for (int n = 2; n <= 8; ++n) {
      SCOPED_TRACE(std::string(kind) + std::to_string(n));
      auto got = make(corpus / (std::string(kind) + "_" + std::to_string(n) + ".jpg"));
      ASSERT_EQ(got.size(), 3u);
      mt::expect_same_picture(decode_webp(got[1].path), upright);
    }
  }
}

void set_age(const fs::path& p, std::int64_t seconds_ago) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  // Only the modification time moves; the access time stays at now. A negative age puts the file
  // in the future.
  times[1].tv_sec -= seconds_ago;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(PreviewCacheTest, PruningByCountSizeAndAge) {
  fs::create_directories(cache());
  // Ages run from 4001 seconds for k0 down to 1 for the last file. One file over the limit of 4000
  // means that only the oldest goes.
  for (int i = 0; i < 4001; ++i) {
    fs::path p = cache() / ("k" + std::to_string(i) + "-256.webp");
    ASSERT_TRUE(write_file(p, "x"));
    set_age(p, 4001 - i);  // k0 is the oldest
  }
  ASSERT_TRUE(write_file(cache() / "old-256.part", "x"));
  set_age(cache() / "old-256.part", 40 * 86400);
  prune_preview_cache(cache());
  EXPECT_FALSE(fs::exists(cache() / "k0-256.webp"));
  EXPECT_TRUE(fs::exists(cache() / "k1-256.webp"));
  // Forty days old and still kept, because its extension is not .webp.
  EXPECT_TRUE(fs::exists(cache() / "old-256.part"));

  TempDir other;
  auto file = [&](const std::string& name, std::uint64_t size, std::int64_t age) {
    fs::path p = other / name;
    ASSERT_TRUE(write_file(p, ""));
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    set_age(p, age);
  };
  // Without stale.webp, which goes by age, the files add up to 1 GiB and 2 bytes. Dropping a.webp,
  // the oldest left, brings that down to 512 MiB and 2 bytes, so b.webp stays. The files are
  // sparse and take almost no disk space.
  file("a.webp", 536'870'912, 300);
  file("b.webp", 536'870'912, 200);
  file("c.webp", 1, 100);
  file("stale.webp", 1, 30 * 86400);
  // A time ahead of the clock gives a negative age, which must not be taken for a very old file.
  file("future.webp", 1, -86400);
  prune_preview_cache(other.path());
  EXPECT_FALSE(fs::exists(other / "stale.webp"));
  EXPECT_FALSE(fs::exists(other / "a.webp"));
  EXPECT_TRUE(fs::exists(other / "b.webp"));
  EXPECT_TRUE(fs::exists(other / "c.webp"));
  EXPECT_TRUE(fs::exists(other / "future.webp"));
}

}  // namespace
}  // namespace lumidra::image_preview
