/*
 * Feeds encoded images held in memory to the bounded decoder and checks either the exact pixels,
 * size, channel count and bit depth of the result or the text of the refusal. Inputs come from the
 * encoders in the test namespace, from libwebp, from hand-written byte strings and from a JPEG
 * corpus on disk. Refusals carry one of two prefixes, which tell a failure while reading the image
 * from a failure while decoding its pixels, and several tests rely on that split. The orientation
 * and Exif helpers are also called directly, without a file around them.
 */
#include "imaging/image.h"

#include <png.h>
#include <webp/encode.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "imaging/exif.h"
#include "imaging/test_images.h"
#include "support/files.h"

namespace lumidra::imaging {
namespace {

namespace fs = std::filesystem;
using test::encode_png;
using test::PngSpec;

// Gives a result that decoded a fixed text instead of a message, so a case that should have been
// refused fails its comparison with a readable "<decoded>" in the output.
std::string message_of(const Result<Image>& result) { return result.ok() ? "<decoded>" : result.message(); }

// Searching backwards from position 0 can match only at the start, so the rest of a long message
// is not scanned. The comparison is by UTF-8 bytes, which suits the Chinese prefixes.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// ---- limits and refusals ----

TEST(DecodeLimitsTest, InputCapAndCapPlusOne) {
  // A tiny valid PNG is padded with zero bytes to exactly the input cap. It must still decode,
  // which shows two things: the cap itself is allowed, and bytes after the end of the PNG are
  // ignored. One more byte must bring the size message, although the picture in front is
  // unchanged.
  std::string png = encode_png({.width = 2, .height = 2});
  std::string at_cap = png + std::string(kMaxImageInputBytes - png.size(), '\0');
  auto decoded = decode_image_bounded(at_cap);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->width, 2u);
  EXPECT_EQ(message_of(decode_image_bounded(at_cap + '\0')), "图片超过 40 MiB 上限。");
}

// The sizes sit just past their limits: 16385 is one more than the accepted side of 16384, and
// 8192 × 8193 is one row more than the accepted 8192 × 8192. The 16-bit RGBA case has an allowed
// pixel count, but at 8 bytes a pixel it needs 512 MiB, so the memory limit has to catch it.
TEST(DecodeLimitsTest, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // exact, or a prefix when it ends with "："
  };
  // The explicit lengths keep the bytes that follow an embedded NUL, where conversion from a plain
  // literal would stop.
  const Case cases[] = {
      {"empty", "", "图片格式无法识别。"},
      {"text", "just some text, not an image", "图片格式无法识别。"},
      {"gif", "GIF89a\x01\x00\x01\x00", "读取图片失败：不支持 GIF 格式"},
      {"tiff", std::string("II*\0\x08\0\0\0", 8), "读取图片失败：不支持 TIFF 格式"},
      {"too wide", test::png_header_only(16385, 1), "读取图片失败："},
      {"too high", test::png_header_only(1, 16385), "读取图片失败："},
      {"zero width", test::png_header_only(0, 5), "读取图片失败："},
      {"over 64M pixels", test::png_header_only(8192, 8193), "图片超过 6400 万像素上限。"},
      {"over 256 MiB decoded", test::png_header_only(8192, 8192, PNG_COLOR_TYPE_RGBA, 16),
       "读取图片失败：解码所需内存超过 256 MiB 上限"},
      {"bad png header", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), "读取图片失败："},
      {"bad jpeg header", std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10), "读取图片失败："},
      {"bad webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "读取图片失败："},
      {"bad bmp", "BM\0\0", "读取图片失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = message_of(decode_image_bounded(c.bytes));
    std::string expected = c.message;
    // For a prefix case the message must also be longer than the prefix, so a refusal that gives
    // no detail after the colon fails. Other cases are compared whole.
    if (expected.ends_with("："))
      EXPECT_TRUE(starts_with(message, expected) && message.size() > expected.size()) << message;
    else
      EXPECT_EQ(message, expected);
  }
}

// The accepted side of the width limit, paired with the 16385 refusal above. One grey row keeps
// the image at 16384 bytes, so neither the pixel limit nor the memory limit plays a part.
TEST(DecodeLimitsTest, Width16384IsAccepted) {
  std::string png = encode_png({.width = 16384, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY});
  auto decoded = decode_image_bounded(png);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->width, 16384u);
}

// 8192 × 8192 is 67,108,864 pixels, the largest count accepted here. At 3 bytes a pixel the result
// takes 192 MiB, which stays below the 256 MiB memory limit.
TEST(DecodeLimitsTest, Exactly64MPixelsOfRgbDecode) {
  std::string png = encode_png({.width = 8192, .height = 8192});
  auto decoded = decode_image_bounded(png);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->pixels.size(), 8192u * 8192u * 3u);
}

TEST(DecodeLimitsTest, TruncatedPixelDataFailsInDecoding) {
  // The product pattern gives rows that differ from one another, so the file has a real body of
  // compressed data and the cut at half its length falls inside it. The header stays whole, which
  // is why the message must have the decoding prefix and not the reading one.
  std::string png = encode_png({.width = 64, .height = 64, .fill = [](std::uint32_t y, std::vector<std::uint8_t>& row) {
                                  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * y);
                                }});
  std::string cut = png.substr(0, png.size() / 2);
  EXPECT_TRUE(starts_with(message_of(decode_image_bounded(cut)), "解码图片失败：")) << message_of(decode_image_bounded(cut));
}

// ---- PNG layouts ----

TEST(PngDecodeTest, RgbPixelsAreExact) {
  // The fill gives row 0 the bytes 0 to 5 and row 1 the bytes 10 to 15. A swapped channel order,
  // padding between rows or rows in the wrong order would each change the expected list.
  auto decoded = decode_image_bounded(encode_png(
      {.width = 2, .height = 2, .fill = [](std::uint32_t y, std::vector<std::uint8_t>& row) {
         for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(10 * y + i);
       }}));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->channels, 3);
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}));
}

TEST(PngDecodeTest, SixteenBitKeepsItsDepthInHostOrder) {
  auto decoded = decode_image_bounded(encode_png({.width = 1,
                                                  .height = 1,
                                                  .color_type = PNG_COLOR_TYPE_RGBA,
                                                  .bit_depth = 16,
                                                  .fill = [](std::uint32_t, std::vector<std::uint8_t>& row) {
                                                    // PNG stores 16-bit samples high byte first, and
                                                    // encode_png passes these bytes on unswapped, so
                                                    // 0x12, 0x34 is the sample 0x1234.
                                                    row = {0x12, 0x34, 0, 1, 0xFF, 0xFE, 0x80, 0};
                                                  }}));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->channels, 4);
  EXPECT_EQ(decoded->bit_depth, 16);
  std::array<std::uint16_t, 4> samples{};
  // Copying the bytes into 16-bit integers reads them in the machine's own order, so the check
  // holds on little-endian and big-endian hosts alike. Four samples of 2 bytes make the 8 bytes
  // copied.
  std::memcpy(samples.data(), decoded->pixels.data(), 8);
  EXPECT_EQ(samples, (std::array<std::uint16_t, 4>{0x1234, 0x0001, 0xFFFE, 0x8000}));
}

// Two pixels use palette entries 0 and 1, red and blue. The transparency list has one value only,
// so red gets alpha 128 and blue, which has no entry, must come out opaque at 255.
TEST(PngDecodeTest, PaletteWithTransparencyBecomesRgba) {
  auto decoded = decode_image_bounded(encode_png({.width = 2,
                                                  .height = 1,
                                                  .color_type = PNG_COLOR_TYPE_PALETTE,
                                                  .bit_depth = 8,
                                                  .fill = [](std::uint32_t, std::vector<std::uint8_t>& row) {
                                                    row = {0, 1};
                                                  },
                                                  .palette_rgb = {255, 0, 0, 0, 0, 255},
                                                  .trns = {128}}));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->channels, 4);
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{255, 0, 0, 128, 0, 0, 255, 255}));
}

TEST(PngDecodeTest, OneBitGreyIsExpandedToEightBits) {
  auto decoded = decode_image_bounded(encode_png({.width = 3,
                                                  .height = 1,
                                                  .color_type = PNG_COLOR_TYPE_GRAY,
                                                  .bit_depth = 1,
                                                  .fill = [](std::uint32_t, std::vector<std::uint8_t>& row) {
                                                    // Pixels are packed from the highest bit down: 1, 0,
                                                    // 1, followed by five unused bits. Expansion must
                                                    // also scale the value, so a set bit becomes 255 and
                                                    // not 1.
                                                    row = {0b10100000};
                                                  }}));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->channels, 1);
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{255, 0, 255}));
}

// The same fill is written once plainly and once with Adam7 interlacing, and both must decode to
// the same bytes. Neither 9 nor 7 is a multiple of 8, so the interlacing pattern's 8 × 8 blocks
// are incomplete at the right and bottom edges.
TEST(PngDecodeTest, InterlacedMatchesTheRows) {
  auto fill = [](std::uint32_t y, std::vector<std::uint8_t>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 3 + y * 5);
  };
  auto plain = decode_image_bounded(encode_png({.width = 9, .height = 7, .fill = fill}));
  auto interlaced = decode_image_bounded(encode_png({.width = 9, .height = 7, .fill = fill, .interlaced = true}));
  ASSERT_TRUE(plain.ok() && interlaced.ok());
  EXPECT_EQ(interlaced->pixels, plain->pixels);
}

// The row holds one grey sample, 0xABCD, and one alpha sample, 0x0010. The result must stay at two
// 16-bit channels and not be widened to RGBA or cut to 8 bits.
TEST(PngDecodeTest, SixteenBitGreyWithAlphaKeepsTwoChannels) {
  auto decoded = decode_image_bounded(encode_png({.width = 1,
                                                  .height = 1,
                                                  .color_type = PNG_COLOR_TYPE_GRAY_ALPHA,
                                                  .bit_depth = 16,
                                                  .fill = [](std::uint32_t, std::vector<std::uint8_t>& row) {
                                                    row = {0xAB, 0xCD, 0x00, 0x10};
                                                  }}));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->channels, 2);
  EXPECT_EQ(decoded->bit_depth, 16);
  std::uint16_t grey = 0;
  std::memcpy(&grey, decoded->pixels.data(), 2);
  EXPECT_EQ(grey, 0xABCD);
}

// The Exif block travels inside the PNG, so this covers the whole path from the file to the turned
// pixels. Orientation 6 swaps the sides, which makes the stored 3 × 2 image 2 wide and 3 high.
TEST(PngDecodeTest, ExifOrientationIsApplied) {
  auto decoded = decode_image_bounded(encode_png(
      {.width = 3, .height = 2, .color_type = PNG_COLOR_TYPE_GRAY, .fill = [](std::uint32_t y, std::vector<std::uint8_t>& row) {
         for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<std::uint8_t>(y * 3 + x + 1);
       },
       .exif = test::exif_block(6, false)}));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->width, 2u);
  EXPECT_EQ(decoded->height, 3u);
  // Stored rows 1 2 3 / 4 5 6, turned 90° clockwise.
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{4, 1, 5, 2, 6, 3}));
}

// ---- orientation ----

TEST(OrientationTest, EveryExifValue) {
  // Stored 3×2 image: 1 2 3 / 4 5 6.
  Image stored{.width = 3, .height = 2, .channels = 1, .bit_depth = 8, .pixels = {1, 2, 3, 4, 5, 6}};
  struct Case {
    int orientation;
    std::uint32_t width;
    std::vector<std::uint8_t> pixels;
  };
  // Values 1 to 4 keep the width of 3, while 5 to 8 exchange the sides. For example, 8 turns the
  // image counter-clockwise into the rows 3 6, 2 5 and 1 4. The value 9 lies outside the Exif
  // range and must leave the image as stored.
  const Case cases[] = {
      {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
      {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
      {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}}, {9, 3, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    Image upright = apply_exif_orientation(stored, c.orientation);
    EXPECT_EQ(upright.width, c.width);
    // Turning never changes the number of pixels, so the height follows from the six pixels and
    // the expected width: 6 / 2 gives 3.
    EXPECT_EQ(upright.height, 6 / c.width);
    EXPECT_EQ(upright.pixels, c.pixels);
  }
}

TEST(ExifTest, ReadsBothByteOrdersAndIgnoresDamage) {
  // The view points into the string and owns nothing. The temporaries passed to it below live
  // until the end of their full expression, which covers the exif_orientation call.
  auto span = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(exif_orientation(span(test::exif_block(6, true))), 6);
  EXPECT_EQ(exif_orientation(span(test::exif_block(8, false))), 8);
  EXPECT_EQ(exif_orientation(span(test::exif_block(3, true, true))), 3);
  // Orientations run from 1 to 8, so the values just outside, 0 and 9, must read as no orientation
  // at all.
  EXPECT_EQ(exif_orientation(span(test::exif_block(0))), std::nullopt);
  EXPECT_EQ(exif_orientation(span(test::exif_block(9))), std::nullopt);
  std::string block = test::exif_block(6);
  // The block is 26 bytes long when it has no prefix, and its single entry fills bytes 10 to 21.
  // Dropping 8 bytes leaves 18, so the entry's tag, type and count survive but its value is gone.
  EXPECT_EQ(exif_orientation(span(block.substr(0, block.size() - 8))), std::nullopt) << "entry cut off";
  EXPECT_EQ(exif_orientation(span("MM\0*\xff\xff\xff\xff")), std::nullopt) << "IFD offset out of range";
  EXPECT_EQ(exif_orientation(span("XX")), std::nullopt);
}

// The corpus stores one picture with every orientation: upright, they match.
TEST(JpegDecodeTest, CorpusIsReturnedUpright) {
  const fs::path dir = fs::path(LUMIDRA_TESTDATA_DIR) / "exif-orientation";
  for (const char* kind : {"Landscape", "Portrait"}) {
    // The picture numbered 1 is the reference for its kind, because orientation 1 means it is
    // stored upright already.
    auto reference_bytes = lumidra::test::read_file(dir / (std::string(kind) + "_1.jpg"));
    ASSERT_TRUE(reference_bytes);
    auto reference = decode_image_bounded(*reference_bytes);
    ASSERT_TRUE(reference.ok()) << reference.message();
    EXPECT_EQ(reference->channels, 3);
    for (int n = 0; n <= 8; ++n) {
      std::string name = std::string(kind) + "_" + std::to_string(n) + ".jpg";
      SCOPED_TRACE(name);
      auto bytes = lumidra::test::read_file(dir / name);
      ASSERT_TRUE(bytes);
      auto decoded = decode_image_bounded(*bytes);
      ASSERT_TRUE(decoded.ok()) << decoded.message();
      // The sizes must match before any pixel is compared, because the loops below index both
      // images with the decoded image's width.
      ASSERT_EQ(decoded->width, reference->width);
      ASSERT_EQ(decoded->height, reference->height);
      // Compare the mean of each cell of a 4×4 grid (JPEG noise differs).
      for (int cell = 0; cell < 16; ++cell) {
        // Neighbouring cells share their bounds, so rounding leaves no gap: a width of 10 gives
        // columns starting at 0, 2, 5 and 7, with the last ending at 10.
        std::uint32_t x0 = decoded->width * (cell % 4) / 4, y0 = decoded->height * (cell / 4) / 4;
        std::uint32_t x1 = decoded->width * (cell % 4 + 1) / 4, y1 = decoded->height * (cell / 4 + 1) / 4;
        double a = 0, b = 0;
        // Sampling each seventh pixel in both directions keeps the check quick. Both sums use the
        // same positions and the same number of samples, so they can be compared without dividing.
        for (std::uint32_t y = y0; y < y1; y += 7)
          for (std::uint32_t x = x0; x < x1; x += 7) {
            std::size_t at = (std::size_t{y} * decoded->width + x) * 3;
            a += decoded->pixels[at] + decoded->pixels[at + 1] + decoded->pixels[at + 2];
            b += reference->pixels[at] + reference->pixels[at + 1] + reference->pixels[at + 2];
          }
        // The tolerance is 5 percent of the larger sum plus a fixed 1000, which keeps very dark
        // cells from failing on a small absolute difference.
        EXPECT_NEAR(a, b, 0.05 * std::max(a, b) + 1000) << "cell " << cell;
      }
    }
  }
}

// ---- JPEG limits and damage ----

// A progressive colour JPEG at the pixel limit: libjpeg holds every
// coefficient of it (384 MiB), beyond the decoded image's own 192 MiB.
TEST(JpegDecodeTest, ProgressiveFullColourAtThePixelLimitDecodes) {
  // encode_jpeg samples all components at full resolution, which is what brings the coefficients
  // to that size. The fill gives the three channels equal values in diagonal bands 64 pixels wide,
  // with the levels 0, 64, 128 and 192.
  std::string jpeg = test::encode_jpeg({.width = 8192, .height = 8192, .progressive = true, .quality = 50,
                                        .fill = [](std::uint32_t y, std::vector<std::uint8_t>& row) {
                                          for (std::size_t i = 0; i < row.size(); ++i)
                                            row[i] = static_cast<std::uint8_t>((i / 3 + y) & 0xc0);
                                        }});
  auto decoded = decode_image_bounded(jpeg);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->width, 8192u);
  EXPECT_EQ(decoded->height, 8192u);
  EXPECT_EQ(decoded->channels, 3);
  // The last pixel proves that decoding reached the final row. Its position sum is 16382, whose
  // masked bits give 192, and the margin of 24 allows for the loss at quality 50.
  EXPECT_NEAR(decoded->pixels[(std::size_t{8191} * 8192 + 8191) * 3], ((8191 + 8191) & 0xc0), 24);
}

// libjpeg treats an early end of data as a warning and fills the remaining rows, so a decoder that
// looked only at fatal errors would return a partly grey picture. The expected text is libjpeg's
// own warning behind the decoding prefix. Both modes are tried, since a progressive file spreads
// each pixel over several scans.
TEST(JpegDecodeTest, AFileCutShortIsDamageNotGreyRows) {
  auto fill = [](std::uint32_t y, std::vector<std::uint8_t>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 7 + y * 3);
  };
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    std::string jpeg = test::encode_jpeg({.width = 256, .height = 256, .progressive = progressive, .fill = fill});
    // The complete file has to decode first, so the refusal that follows can only come from the
    // cut.
    ASSERT_TRUE(decode_image_bounded(jpeg).ok());
    std::string cut = message_of(decode_image_bounded(jpeg.substr(0, jpeg.size() * 2 / 3)));
    EXPECT_EQ(cut, "解码图片失败：Premature end of JPEG file");
  }
}

// ---- WebP ----

TEST(WebpDecodeTest, LosslessRgbaIsExact) {
  // The alpha values include 128 and 1 but not 0, because libwebp's simple lossless encoder may
  // change the colours of fully transparent pixels, and the comparison would then fail. The stride
  // passed below is 8 bytes: two pixels of four.
  const std::uint8_t rgba[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 1, 9, 9, 9, 255};
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(rgba, 2, 2, 8, &out);
  ASSERT_GT(size, 0u);
  std::string bytes(reinterpret_cast<char*>(out), size);
  // libwebp allocated the buffer, so it goes back through WebPFree once the string holds its own
  // copy.
  WebPFree(out);
  auto decoded = decode_image_bounded(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->channels, 4);
  EXPECT_EQ(decoded->pixels, std::vector<std::uint8_t>(std::begin(rgba), std::end(rgba)));
}

// A file without alpha must give three channels, not four with an opaque filler. Lossy coding may
// move the flat value of 200 a little, hence the margin of 4.
TEST(WebpDecodeTest, LossyWithoutAlphaIsRgb) {
  std::vector<std::uint8_t> rgb(16 * 16 * 3, 200);
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeRGB(rgb.data(), 16, 16, 48, 90, &out);
  ASSERT_GT(size, 0u);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  auto decoded = decode_image_bounded(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->channels, 3);
  EXPECT_EQ(decoded->width, 16u);
  EXPECT_NEAR(decoded->pixels[0], 200, 4);
  std::string cut = message_of(decode_image_bounded(bytes.substr(0, bytes.size() - 20)));
  // Either prefix is accepted for the cut file: the test requires a refusal but does not fix the
  // stage that notices the missing bytes.
  EXPECT_TRUE(starts_with(cut, "读取图片失败：") || starts_with(cut, "解码图片失败：")) << cut;
}

// An animation gives its first frame, composed on its canvas.
TEST(WebpDecodeTest, AnimatedGivesItsFirstFrame) {
  // Each frame is 8 × 4 pixels of 4 bytes. The first is opaque red and the second opaque blue, so
  // returning or blending in the wrong frame would show at once.
  std::vector<std::uint8_t> red(8 * 4 * 4), blue(8 * 4 * 4);
  for (std::size_t i = 0; i < red.size(); i += 4) {
    red[i] = 255, red[i + 3] = 255;
    blue[i + 2] = 255, blue[i + 3] = 255;
  }
  std::string webp = test::encode_animated_webp(8, 4, {red, blue});
  ASSERT_FALSE(webp.empty());
  auto decoded = decode_image_bounded(webp);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->width, 8u);
  EXPECT_EQ(decoded->height, 4u);
  std::vector<std::uint8_t> first = red;
  // Both frames are fully opaque, so a result without alpha is as correct as one with it. In that
  // case the alpha bytes are dropped from the expected pixels before the exact comparison.
  if (decoded->channels == 3) {
    first.clear();
    for (std::size_t i = 0; i < red.size(); i += 4) first.insert(first.end(), {red[i], red[i + 1], red[i + 2]});
  }
  EXPECT_EQ(decoded->pixels, first);
  // The cut takes bytes from the end of the file, and the image must be refused although only its
  // first frame is wanted.
  std::string cut = message_of(decode_image_bounded(webp.substr(0, webp.size() - 10)));
  EXPECT_TRUE(starts_with(cut, "读取图片失败：") || starts_with(cut, "解码图片失败：")) << cut;
}

}  // namespace
}  // namespace lumidra::imaging
