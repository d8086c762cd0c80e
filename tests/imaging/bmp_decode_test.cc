/*
 * BMP files are assembled byte by byte from a short description and passed to the bounded decoder.
 * The accepted layouts are compared with upright RGB or RGBA pixels, while the refused ones are
 * compared by the start of their message. The builder computes offsets and sizes from the parts it
 * is given, so a case is malformed only in what its description says.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image.h"

namespace lumidra::imaging {
namespace {

void le16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& s, unsigned v) {
  le16(s, v & 0xFFFF);
  le16(s, v >> 16);
}

// The cases fill this by position, so a change in the order of the fields would silently shift
// their values.
struct BmpSpec {
  int width = 1;
  int height = 1;  // negative: top-down
  unsigned bpp = 24;
  unsigned compression = 0;
  std::string extra = {};   // masks (40-byte header with bit fields) and palette
  std::string pixels = {};  // stored rows
  unsigned header = 40;
  // In a BMP header zero stands for the full palette of 2^bpp colours.
  unsigned colors_used = 0;
};

std::string make_bmp(const BmpSpec& spec) {
  std::string dib;
  le32(dib, spec.header);
  // The core header has 16-bit dimensions and ends after the bit depth: 4 + 4 * 2 = 12 bytes.
  if (spec.header == 12) {
    le16(dib, static_cast<unsigned>(spec.width));
    le16(dib, static_cast<unsigned>(spec.height));
    le16(dib, 1);
    le16(dib, spec.bpp);
  } else {
    le32(dib, static_cast<unsigned>(spec.width));
    // A negative height is stored as two's complement, so -2 becomes 0xFFFFFFFE.
    le32(dib, static_cast<unsigned>(spec.height));
    le16(dib, 1);
    le16(dib, spec.bpp);
    le32(dib, spec.compression);
    le32(dib, static_cast<unsigned>(spec.pixels.size()));
    le32(dib, 2835);
    le32(dib, 2835);
    le32(dib, spec.colors_used);
    le32(dib, 0);
    // Pads longer headers with zeros, and cuts the 40 bytes written above for a shorter one, as
    // the case with size 20 needs.
    dib.resize(spec.header, '\0');
  }
  std::string out = "BM";
  // With a 40-byte header and the 12-byte palette the pixels start at 14 + 40 + 12 = 66.
  unsigned offset = static_cast<unsigned>(14 + dib.size() + spec.extra.size());
  le32(out, static_cast<unsigned>(offset + spec.pixels.size()));
  le32(out, 0);
  le32(out, offset);
  return out + dib + spec.extra + spec.pixels;
}

// Takes int so that values above 127 can be listed without casts; zeros are kept as data.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

struct Case {
  const char* name;
  BmpSpec spec;
  std::uint32_t width;
  std::uint8_t channels;
  std::vector<std::uint8_t> pixels;  // upright, RGB(A)
};

TEST(BmpDecodeTest, Layouts) {
  std::string masks_565;
  le32(masks_565, 0xF800);
  le32(masks_565, 0x07E0);
  le32(masks_565, 0x001F);
  std::string masks_argb;
  le32(masks_argb, 0x00FF0000);
  le32(masks_argb, 0x0000FF00);
  le32(masks_argb, 0x000000FF);
  le32(masks_argb, 0xFF000000);
  // Each entry is stored as blue, green, red and a fourth byte of zero.
  const std::string palette = bytes({0, 0, 255, 0, /**/ 0, 255, 0, 0, /**/ 255, 0, 0, 0});  // red, green, blue

  // Rows are padded to 4 bytes and stored bottom first: in the first case 1, 2, 3 comes out as 3,
  // 2, 1 in the second row. In the RLE8 case "2, 1" is two pixels of index 1, "0, 0" ends the row
  // with its third pixel left black, and "0, 3" starts three literal indices padded to an even
  // count. The RLE4 byte 0x12 alternates indices 1 and 2 over four pixels.
  const Case cases[] = {
      {"24-bit bottom-up with row padding",
       {2, 2, 24, 0, "", bytes({1, 2, 3, 4, 5, 6, 0, 0, /**/ 7, 8, 9, 10, 11, 12, 0, 0})},
       2,
       3,
       {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
      {"24-bit top-down", {1, -2, 24, 0, "", bytes({1, 2, 3, 0, 4, 5, 6, 0})}, 1, 3, {3, 2, 1, 6, 5, 4}},
      {"32-bit plain ignores the fourth byte", {1, 1, 32, 0, "", bytes({1, 2, 3, 99})}, 1, 3, {3, 2, 1}},
      {"32-bit with alpha bit fields", {1, 1, 32, 6, masks_argb, bytes({1, 2, 3, 128})}, 1, 4, {3, 2, 1, 128}},
      {"16-bit 565 bit fields", {1, 1, 16, 3, masks_565, bytes({0x00, 0xF8, 0, 0})}, 1, 3, {255, 0, 0}},
      {"16-bit default 555", {1, 1, 16, 0, "", bytes({0x1F, 0x00, 0, 0})}, 1, 3, {0, 0, 255}},
      {"8-bit palette", {3, 1, 8, 0, palette, bytes({0, 1, 2, 0})}, 3, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255}, },
      {"4-bit palette", {3, 1, 4, 0, palette, bytes({0x01, 0x20, 0, 0}), 40, 3}, 3, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255}},
      {"1-bit palette", {3, 1, 1, 0, palette.substr(0, 8), bytes({0b10100000, 0, 0, 0})}, 3, 3,
       {0, 255, 0, 255, 0, 0, 0, 255, 0}},
      {"RLE8 run, literal, end of line", {3, 2, 8, 1, palette, bytes({2, 1, 0, 0, 0, 3, 2, 0, 1, 0, 0, 1}), 40, 3}, 3, 3,
       // bottom row (stored first): green green black; top row: blue red green
       {0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0}},
      {"RLE4 run", {4, 1, 4, 2, palette, bytes({4, 0x12, 0, 1}), 40, 3}, 4, 3,
       {0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255}},
      {"core header", {1, 1, 24, 0, "", bytes({1, 2, 3, 0}), 12}, 1, 3, {3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_image_bounded(make_bmp(c.spec));
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->channels, c.channels);
    EXPECT_EQ(decoded->pixels, c.pixels);
  }
}

TEST(BmpDecodeTest, Refusals) {
  struct Refusal {
    const char* name;
    std::string bytes;
    const char* prefix;
  };
  // The two prefixes separate the stages: a bad header fails on reading, while 10 bytes where 4
  // rows of 12 are needed fail on decoding. The last case has 8192 * 8193 = 67,117,056 pixels with
  // neither side over 16384, so only the pixel limit can refuse it.
  const Refusal cases[] = {
      {"truncated pixels", make_bmp({4, 4, 24, 0, "", std::string(10, '\0')}), "解码图片失败："},
      {"zero width", make_bmp({0, 4, 24, 0, "", ""}), "读取图片失败："},
      {"unknown header size", make_bmp({1, 1, 24, 0, "", std::string(4, '\0'), 20}), "读取图片失败："},
      {"RLE with 24 bits", make_bmp({1, 1, 24, 1, "", std::string(4, '\0')}), "读取图片失败："},
      {"palette missing", make_bmp({1, 1, 8, 0, "", std::string(4, '\0')}), "读取图片失败："},
      {"too wide", make_bmp({16385, 1, 24, 0, "", ""}), "读取图片失败："},
      {"over 64M pixels", make_bmp({8192, 8193, 24, 0, "", ""}), "图片超过 6400 万像素上限。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_image_bounded(c.bytes);
    ASSERT_FALSE(decoded.ok());
    // Searching backwards from position 0 can match only at the start, so the detail after the
    // prefix is left open.
    EXPECT_EQ(decoded.message().rfind(c.prefix, 0), 0u) << decoded.message();
  }
}

}  // namespace
}  // namespace lumidra::imaging
