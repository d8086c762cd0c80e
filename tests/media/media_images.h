/*
 * Builds small pictures from numbers, turns them into encoded bytes, and decodes thumbnails back
 * into pixels for checking. The usual path is a generator, then an encoder whose string is written
 * to disk or passed to the code under test. The resulting data URL then goes through the base64
 * decoder and the image decoder.
 */
#pragma once
// Images for the media tests, made with the product's own encoders, and the
// upright comparison of the EXIF orientation corpus.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "common/base64.h"
#include "imaging/decode_limited.h"
#include "imaging/encode.h"
#include "imaging/image.h"

namespace lumidra::media::test {

// The output of mt19937 is fixed by the C++ standard, so a given size, channel count and seed give
// the same bytes on every platform. Different seeds give pictures of equal size with different
// content.
inline imaging::Image noise_image(std::uint32_t w, std::uint32_t h, std::uint8_t channels = 3, unsigned seed = 1) {
  imaging::Image im;
  im.width = w;
  im.height = h;
  im.channels = channels;
  im.pixels.resize(std::size_t{w} * h * channels);
  std::mt19937 rng(seed);
  for (auto& b : im.pixels) b = static_cast<std::uint8_t>(rng());
  return im;
}

inline imaging::Image gradient_image(std::uint32_t w, std::uint32_t h) {
  imaging::Image im;
  im.width = w;
  im.height = h;
  im.channels = 3;
  im.pixels.resize(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &im.pixels[(std::size_t{y} * w + x) * 3];
      // Rounds down and stays below 255: at w = 400 the last column gives 399 × 255 / 400 = 254.
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = 128;
    }
  return im;
}

inline std::string png_of(const imaging::Image& im) { return *imaging::encode_png(im); }
inline std::string jpeg_of(const imaging::Image& im, int q = 90) { return *imaging::encode_jpeg(im, q); }

// Borrows the string's bytes without copying, so the string must outlive the span and stay
// unchanged.
inline std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Stops at the first character outside the alphabet, padding included, and drops leftover bits.
// "YQ==" gives 24 and 16, so acc is 1552 with 12 bits; 1552 >> 4 = 97 yields "a", and the last 4
// bits are discarded.
inline std::string base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) break;
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The image inside a "data:image/…;base64," URL.
inline imaging::Image decode_data_url(const std::string& url) {
  auto comma = url.find(',');
  EXPECT_NE(comma, std::string::npos);
  std::string bytes = base64_decode(url.substr(comma + 1));
  // The span points into the local bytes string, which lives until the function returns.
  auto img = imaging::decode_image_limited(span_of(bytes), {});
  EXPECT_TRUE(img.ok()) << img.message();
  return img.ok() ? std::move(img->image) : imaging::Image{};
}

inline imaging::Image rgb_of(const imaging::Image& im) { return imaging::to_rgb8(im); }

// Same size, and each cell of a 4×4 grid of about the same brightness.
inline void expect_same_picture(const imaging::Image& got_any, const imaging::Image& want_any) {
  const imaging::Image got = rgb_of(got_any), want = rgb_of(want_any);
  // The sizes must match before the loops run, because both pixel arrays are indexed with got's
  // width.
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  for (int cell = 0; cell < 16; ++cell) {
    // Each cell ends where its neighbour starts, so every pixel is counted once even when the size
    // is not divisible by 4. At 360 × 270, cell 6 covers x 180 to 269 and y 67 to 134.
    std::uint32_t x0 = got.width * (cell % 4) / 4, y0 = got.height * (cell / 4) / 4;
    std::uint32_t x1 = got.width * (cell % 4 + 1) / 4, y1 = got.height * (cell / 4 + 1) / 4;
    double a = 0, b = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) {
        std::size_t at = (std::size_t{y} * got.width + x) * 3;
        a += got.pixels[at] + got.pixels[at + 1] + got.pixels[at + 2];
        b += want.pixels[at] + want.pixels[at + 1] + want.pixels[at + 2];
      }
    // Allows 6 percent of the brighter sum, plus a constant so that nearly black cells are not
    // held to a tiny margin.
    EXPECT_NEAR(a, b, 0.06 * std::max(a, b) + 1000) << "cell " << cell;
  }
}

inline std::filesystem::path exif_corpus() {
  return std::filesystem::path(LUMIDRA_TESTDATA_DIR) / "exif-orientation";
}

}  // namespace lumidra::media::test
