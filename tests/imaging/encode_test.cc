/*
 * Checks the encoders for lossless WebP, PNG and JPEG by decoding their output again and by
 * reading fixed positions in the file bytes. WebP files go through libwebp as an independent
 * decoder, while PNG and JPEG files go back through the project's own decoder. Test images come
 * from seeded generators, so a failure repeats with the same bytes. The remaining tests cover the
 * size arithmetic and filters for resizing and the decoder that takes its limits from the caller.
 */
#include <webp/decode.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imaging/decode_limited.h"
#include "imaging/encode.h"
#include "imaging/image.h"
#include "imaging/resize.h"
#include "imaging/webp_lossless.h"

namespace lumidra::imaging {
namespace {

// Fills an image with pseudo-random bytes, close to the worst input for a compressor. Size,
// channels and depth must be set before row_bytes is used, since the buffer length depends on
// them. The same seed gives the same image.
Image make_image(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth, unsigned seed) {
  Image im;
  im.width = w;
  im.height = h;
  im.channels = channels;
  im.bit_depth = depth;
  im.pixels.resize(im.row_bytes() * h);
  std::mt19937 rng(seed);
  for (auto& b : im.pixels) b = static_cast<std::uint8_t>(rng());
  return im;
}

// A photo-like picture: smooth gradients, some texture and a flat band.
Image photo_like(std::uint32_t w, std::uint32_t h) {
  Image im;
  im.width = w;
  im.height = h;
  im.channels = 4;
  im.pixels.resize(std::size_t{w} * h * 4);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &im.pixels[(std::size_t{y} * w + x) * 4];
      // With a height of 480 the flat band covers rows 161 to 239. It adds long runs of one colour
      // to the textured rows around it.
      const bool flat = y > h / 3 && y < h / 2;
      // The sum can pass 255 near the right edge: 254 + 4 is 258, which the cast wraps to 2. That
      // only adds a sharp step to the gradient.
      p[0] = flat ? 40 : static_cast<std::uint8_t>((x * 255 / w + rng() % 5));
      p[1] = flat ? 90 : static_cast<std::uint8_t>((y * 255 / h + rng() % 3));
      p[2] = flat ? 200 : static_cast<std::uint8_t>(((x + y) * 128 / (w + h)) + rng() % 7);
      // Columns 0, 97, 194 and so on are fully transparent but keep their colours, so an encoder
      // that cleared the colour under zero alpha would fail the exact comparison.
      p[3] = x % 97 == 0 ? 0 : 255;
    }
  return im;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failed ASSERT leaves this helper only, so the calling test goes on to its next image. The
// checks made while the decoded buffer is held are EXPECTs, which let control reach WebPFree.
void expect_webp_round_trip(const Image& rgba) {
  auto file = encode_webp_lossless(rgba.pixels, rgba.width, rgba.height);
  ASSERT_TRUE(file.ok()) << file.message();
  int w = 0, h = 0;
  std::uint8_t* decoded = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(file->data()), file->size(), &w, &h);
  ASSERT_NE(decoded, nullptr) << rgba.width << "x" << rgba.height;
  EXPECT_EQ(std::uint32_t(w), rgba.width);
  EXPECT_EQ(std::uint32_t(h), rgba.height);
  EXPECT_EQ(0, std::memcmp(decoded, rgba.pixels.data(), rgba.pixels.size())) << rgba.width << "x" << rgba.height;
  WebPFree(decoded);
}

TEST(WebpLossless, RoundTripsExactlyThroughLibwebp) {
  struct Case {
    std::uint32_t w, h;
  };
  // The sizes run from a single pixel to sides of 16383, the largest dimension libwebp accepts, in
  // both directions. The seed is derived from the size, so each case repeats exactly.
  for (Case c : std::vector<Case>{{1, 1}, {2, 1}, {1, 7}, {17, 3}, {255, 256}, {16383, 2}, {3, 16383}}) {
    expect_webp_round_trip(make_image(c.w, c.h, 4, 8, c.w * 31 + c.h));
  }
  expect_webp_round_trip(photo_like(640, 480));
  Image flat = make_image(300, 200, 4, 8, 1);
  // All bytes become 0x80, alpha included, which is the opposite extreme to the random images
  // above.
  std::fill(flat.pixels.begin(), flat.pixels.end(), 0x80);
  expect_webp_round_trip(flat);
}

TEST(WebpLossless, FileHasTheFixedSimpleLosslessLayout) {
  Image im = photo_like(33, 21);
  auto file = encode_webp_lossless(im.pixels, im.width, im.height);
  ASSERT_TRUE(file.ok());
  const std::string& f = *file;
  ASSERT_GE(f.size(), 25u);
  // Reads a little-endian number. The cast to an unsigned byte comes first because a plain char
  // may be negative, and its sign bits would then spill into the higher bytes.
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(f[at])) | std::uint32_t(std::uint8_t(f[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(f[at + 2])) << 16 | std::uint32_t(std::uint8_t(f[at + 3])) << 24;
  };
  EXPECT_EQ(f.substr(0, 4), "RIFF");
  EXPECT_EQ(f.substr(8, 4), "WEBP");
  EXPECT_EQ(f.substr(12, 4), "VP8L");
  // The chunk length leaves out the padding byte that makes the chunk even, while the RIFF length
  // counts everything after its own 8 bytes. A chunk length of 101 gives a pad of 1, a RIFF length
  // of 114 and a file of 122 bytes.
  const std::uint32_t L = u32(16);
  const std::uint32_t pad = L & 1;
  EXPECT_EQ(u32(4), L + pad + 12);
  EXPECT_EQ(f.size(), 20 + L + pad);
  if (pad) {
    EXPECT_EQ(f.back(), '\0');
  }
  EXPECT_EQ(std::uint8_t(f[20]), 0x2f);
  // Width and height are stored less one in 14 bits each, so 33 × 21 appears as 32 and 20. Bit 28
  // marks alpha and the top three bits hold the version.
  const std::uint32_t bits = u32(21);
  EXPECT_EQ((bits & 0x3fff) + 1, 33u);
  EXPECT_EQ(((bits >> 14) & 0x3fff) + 1, 21u);
  EXPECT_EQ((bits >> 28) & 1, 1u);  // alpha is used
  EXPECT_EQ(bits >> 29, 0u);        // version 0
  // Transforms: present + subtract green (2), then present + predictor (0).
  const std::uint8_t t = std::uint8_t(f[25]);
  EXPECT_EQ(t & 1, 1);
  EXPECT_EQ((t >> 1) & 3, 2);
  EXPECT_EQ((t >> 3) & 1, 1);
  EXPECT_EQ((t >> 4) & 3, 0);
  auto size = read_webp_header_size(bytes_of(f));
  EXPECT_TRUE(size.ok);
  EXPECT_EQ(size.width, 33u);
  EXPECT_EQ(size.height, 21u);
}

TEST(WebpLossless, RefusesBadSizes) {
  // Sixteen bytes are exactly 2 × 2 RGBA pixels. The 2 × 3 case needs 24, so it must be refused
  // for its buffer length although its size is fine. The others have a zero side and a side above
  // 16384, the most that 14 bits can express.
  std::vector<std::uint8_t> px(16, 0);
  EXPECT_FALSE(encode_webp_lossless(px, 0, 4).ok());
  EXPECT_FALSE(encode_webp_lossless(px, 16385, 1).ok());
  EXPECT_FALSE(encode_webp_lossless(px, 2, 3).ok());
}

// Covers the eight pairs of channel count and depth. Encoding twice must give identical bytes, and
// decoding must return the same samples without widening or narrowing. The two searches check that
// neither a colour profile nor an Exif chunk is written.
TEST(Png, KeepsLayoutAndDepthAndIsDeterministic) {
  for (std::uint8_t channels : {1, 2, 3, 4}) {
    for (std::uint8_t depth : {8, 16}) {
      Image im = make_image(37, 19, channels, depth, channels * 10 + depth);
      auto png = encode_png(im);
      ASSERT_TRUE(png.ok()) << png.message();
      EXPECT_EQ(*encode_png(im), *png);
      auto back = decode_image_bounded(*png);
      ASSERT_TRUE(back.ok()) << back.message();
      EXPECT_EQ(back->channels, channels);
      EXPECT_EQ(back->bit_depth, depth);
      EXPECT_EQ(back->pixels, im.pixels);
      EXPECT_EQ(png->find("iCCP"), std::string::npos);
      EXPECT_EQ(png->find("eXIf"), std::string::npos);
    }
  }
}

TEST(Jpeg, IsBaselineFourFourFourWithThreeComponents) {
  Image grey = make_image(40, 30, 1, 8, 3);
  auto jpeg = encode_jpeg(grey, 85);
  ASSERT_TRUE(jpeg.ok()) << jpeg.message();
  const std::string& j = *jpeg;
  EXPECT_EQ(j.substr(0, 3), "\xff\xd8\xff");
  EXPECT_NE(j.find("JFIF"), std::string::npos);
  // The frame header's marker tells baseline from progressive. Searching for it works because
  // compressed JPEG data puts a zero after any 0xFF byte, so the pixels cannot imitate a marker.
  const auto sof = j.find("\xff\xc0");  // baseline
  ASSERT_NE(sof, std::string::npos);
  EXPECT_EQ(j.find("\xff\xc2"), std::string::npos);
  EXPECT_EQ(std::uint8_t(j[sof + 9]), 3);  // components
  // Each component takes three bytes in the frame header: its id, its sampling and its table
  // number. The sampling bytes are therefore at offsets 11, 14 and 17 from the marker. A grey
  // source still has to produce all three components.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(std::uint8_t(j[sof + 11 + c * 3]), 0x11) << c;  // 1×1 sampling
  auto back = decode_image_bounded(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 40u);
  EXPECT_EQ(back->channels, 3);
}

TEST(Resize, SizeArithmetic) {
  struct Case {
    Size in;
    std::uint32_t longest;
    Size out;
  };
  // Fractions are dropped: 2000 × 1024 / 3000 is 682.67 and gives 682. The long side can land one
  // below the limit, as 1023 and 359 show. Images already within the limit keep their size, and a
  // side never falls below 1, as in 1025 × 1.
  for (Case c : std::vector<Case>{{{3000, 2000}, 1024, {1023, 682}},
                                  {{4000, 3000}, 1024, {1024, 768}},
                                  {{1920, 1080}, 360, {359, 202}},
                                  {{1024, 1000}, 1024, {1024, 1000}},
                                  {{360, 200}, 360, {360, 200}},
                                  {{1025, 1}, 1024, {1024, 1}},
                                  {{1, 5000}, 768, {1, 768}}}) {
    EXPECT_EQ(fit_longest_side(c.in, c.longest), c.out) << c.in.width << "x" << c.in.height;
  }
  // Unlike fit_longest_side, this one also enlarges: 100 × 50 grows to 1024 × 512, with the longer
  // side meeting the square exactly.
  EXPECT_EQ(fit_into_square({4000, 3000}, 1024), (Size{1024, 768}));
  EXPECT_EQ(fit_into_square({100, 50}, 1024), (Size{1024, 512}));
  EXPECT_EQ(fit_into_square({100, 50}, 256), (Size{256, 128}));
  EXPECT_EQ(fit_into_square({50, 100}, 360), (Size{180, 360}));
}

// A filter whose weights do not add up to one, or that rounds badly at the borders, would shift a
// flat colour. The targets cover shrinking to about a third, doubling, and reduction to a single
// pixel.
TEST(Resize, FiltersKeepFlatColourAndReachTheSize) {
  Image flat = make_image(301, 157, 3, 8, 0);
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3) flat.pixels[i] = 10, flat.pixels[i + 1] = 128, flat.pixels[i + 2] = 250;
  for (Filter f : {Filter::kLanczos3, Filter::kTriangle, Filter::kArea}) {
    for (Size to : {Size{100, 52}, Size{602, 314}, Size{1, 1}}) {
      Image out = resize(flat, to, f);
      ASSERT_EQ(out.width, to.width);
      ASSERT_EQ(out.height, to.height);
      for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
        ASSERT_EQ(out.pixels[i], 10);
        ASSERT_EQ(out.pixels[i + 1], 128);
        ASSERT_EQ(out.pixels[i + 2], 250);
      }
    }
  }
  // A 16-bit source comes out of resizing with 8 bits a sample, so callers cannot expect the depth
  // to survive.
  Image sixteen = make_image(8, 8, 4, 16, 9);
  EXPECT_EQ(resize(sixteen, {4, 4}, Filter::kTriangle).bit_depth, 8);
}

TEST(DecodeLimited, ChecksTheHeaderAgainstTheCallersLimits) {
  Image im = make_image(64, 32, 3, 8, 5);
  auto png = *encode_png(im);
  // The image is 64 pixels wide and decodes to 64 × 32 × 3 = 6144 bytes. A side limit equal to the
  // width passes and 63 fails, while a byte limit of 6143 is one too few.
  EXPECT_TRUE(decode_image_limited(bytes_of(png), {64, 1 << 20}).ok());
  EXPECT_FALSE(decode_image_limited(bytes_of(png), {63, 1 << 20}).ok());
  EXPECT_FALSE(decode_image_limited(bytes_of(png), {64, 64 * 32 * 3 - 1}).ok());
  EXPECT_EQ(decode_image_limited(bytes_of(std::string("GIF89a....")), {}).message(), "不支持的图片格式");
}

}  // namespace
}  // namespace lumidra::imaging
