/*
 * Computes target sizes and resamples 8-bit images in two separable passes. resize first cuts
 * 16-bit input to 8 bits and, for large reductions, may average whole pixel blocks; then make_taps
 * builds a weight table for an axis, with the horizontal pass running before the vertical one. An
 * axis that already has the wanted size skips its pass. Weights are fixed-point integers, so both
 * passes add up in 32-bit integers and share clamp8 to get back to bytes. The steps hand the image
 * on through a pointer, which avoids copying the caller's pixels.
 */
#include "imaging/resize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

namespace lumidra::imaging {
namespace {

// Limits the value before the cast, since converting a double outside the target range is
// undefined. 0.3 gives 1 and 682.5 gives 683.
std::uint32_t round_side(double v) {
  double r = std::round(v);  // halves away from zero
  if (r < 1) return 1;
  if (r > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

// support is the half width of fn in source pixels when the size is not reduced; make_taps widens
// both by the reduction.
struct Kernel {
  double support;
  double (*fn)(double);
};

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }
double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}
// Open at one end, so a sample exactly on the border between two boxes counts in one of them, not
// in both.
double box(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

Kernel kernel_of(Filter f) {
  switch (f) {
    case Filter::kLanczos3: return {3.0, lanczos3};
    case Filter::kTriangle: return {1.0, triangle};
    default: return {0.5, box};
  }
}

// Fixed-point weights as Pillow keeps them: 22 fractional bits leave room for
// 255 × the sum of |w| in a 32-bit accumulator.
constexpr int kPrecisionBits = 22;

// Weights for one axis. Output sample o blends count[o] source samples from start[o] on, with its
// weights beginning at weights[o * stride]; slots beyond count stay zero.
struct Taps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::uint32_t stride = 0;  // weights per output sample
  std::vector<std::int32_t> weights;
};

Taps make_taps(std::uint32_t in, std::uint32_t out, Kernel k) {
  const double scale = double(in) / out;
  // Shrinking stretches the kernel over the source pixels it has to blend, while enlarging keeps
  // its natural width. Going from 3000 to 1000 with lanczos3 gives scale 3, support 9 and stride
  // 19.
  const double filterscale = std::max(scale, 1.0);
  const double support = k.support * filterscale;
  Taps t;
  t.stride = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
  t.start.resize(out);
  t.count.resize(out);
  t.weights.assign(std::size_t{out} * t.stride, 0);
  std::vector<double> w(t.stride);
  const double ss = 1.0 / filterscale;
  for (std::uint32_t o = 0; o < out; ++o) {
    // Pixel centres lie at half integers. At scale 3 with the triangle filter (support 3), o = 1
    // has its center at 4.5, so lo = 2 and hi = 8: source pixels 2 to 7.
    const double center = (o + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(center - support + 0.5);
    auto hi = static_cast<std::int64_t>(center + support + 0.5);
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in);
    std::uint32_t n = static_cast<std::uint32_t>(std::max<std::int64_t>(hi - lo, 0));
    n = std::min(n, t.stride);
    double sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      w[i] = k.fn((i + lo - center + 0.5) * ss);
      sum += w[i];
    }
    if (sum == 0) {  // a box narrower than one source pixel: take the nearest
      n = 1;
      lo = std::min<std::int64_t>(static_cast<std::int64_t>(center), in - 1);
      w[0] = sum = 1;
    }
    t.start[o] = static_cast<std::uint32_t>(lo);
    t.count[o] = n;
    // Dividing by the sum makes the weights add up to about 1 << kPrecisionBits even where an edge
    // cuts the window, so borders do not darken.
    for (std::uint32_t i = 0; i < n; ++i)
      t.weights[std::size_t{o} * t.stride + i] =
          static_cast<std::int32_t>(std::lround(w[i] / sum * (1 << kPrecisionBits)));
  }
  return t;
}

// Adds one half before the shift to round to nearest. The clamp is needed because lanczos3 has
// negative weights, which can push a sum below 0 or above 255.
inline std::uint8_t clamp8(std::int32_t acc) {
  acc += 1 << (kPrecisionBits - 1);
  acc >>= kPrecisionBits;
  return static_cast<std::uint8_t>(acc < 0 ? 0 : (acc > 255 ? 255 : acc));
}

template <int C>
void horizontal(const std::uint8_t* src, std::uint32_t src_w, std::uint32_t rows, std::uint8_t* dst,
                std::uint32_t dst_w, const Taps& t) {
  (void)src_w;
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* s = src + std::size_t{y} * src_w * C;
    std::uint8_t* d = dst + std::size_t{y} * dst_w * C;
    for (std::uint32_t x = 0; x < dst_w; ++x) {
      const std::int32_t* w = &t.weights[std::size_t{x} * t.stride];
      const std::uint8_t* p = s + std::size_t{t.start[x]} * C;
      std::int32_t acc[C] = {};
      for (std::uint32_t k = 0; k < t.count[x]; ++k) {
        for (int c = 0; c < C; ++c) acc[c] += w[k] * p[k * C + c];
      }
      for (int c = 0; c < C; ++c) d[x * C + c] = clamp8(acc[c]);
    }
  }
}

void vertical(const std::uint8_t* src, std::size_t row_bytes, std::uint8_t* dst, std::uint32_t dst_h,
              const Taps& t) {
  // Adds whole source rows into one row of accumulators, which walks memory in order. Bytes are
  // treated alike, so the channel count plays no part here.
  std::vector<std::int32_t> acc(row_bytes);
  for (std::uint32_t y = 0; y < dst_h; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* w = &t.weights[std::size_t{y} * t.stride];
    for (std::uint32_t k = 0; k < t.count[y]; ++k) {
      const std::uint8_t* s = src + (std::size_t{t.start[y]} + k) * row_bytes;
      const std::int32_t wk = w[k];
      for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += wk * s[i];
    }
    std::uint8_t* d = dst + std::size_t{y} * row_bytes;
    for (std::size_t i = 0; i < row_bytes; ++i) d[i] = clamp8(acc[i]);
  }
}

Image to_8bit(const Image& image) {
  if (image.bit_depth == 8) return image;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = image.channels;
  out.bit_depth = 8;
  const std::size_t n = std::size_t{image.width} * image.height * image.channels;
  out.pixels.resize(n);
  // Index of the high byte within a host-order sample. The low byte is cut, not rounded: 0x12FF
  // becomes 0x12.
  const std::size_t hi = std::endian::native == std::endian::little ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) out.pixels[i] = image.pixels[i * 2 + hi];
  return out;
}

void run_horizontal(const Image& in, Image& out, const Taps& t) {
  switch (in.channels) {
    case 1: horizontal<1>(in.pixels.data(), in.width, in.height, out.pixels.data(), out.width, t); break;
    case 2: horizontal<2>(in.pixels.data(), in.width, in.height, out.pixels.data(), out.width, t); break;
    case 3: horizontal<3>(in.pixels.data(), in.width, in.height, out.pixels.data(), out.width, t); break;
    default: horizontal<4>(in.pixels.data(), in.width, in.height, out.pixels.data(), out.width, t); break;
  }
}

Image blank_like(const Image& in, std::uint32_t w, std::uint32_t h) {
  Image out;
  out.width = w;
  out.height = h;
  out.channels = in.channels;
  out.bit_depth = 8;
  out.pixels.resize(std::size_t{w} * h * in.channels);
  return out;
}

// Averages kx×ky blocks (the last ones partial). Large reductions run this
// first, so the filter proper sees at most about 2.5 source pixels per
// output pixel instead of the whole picture; the result differs from the
// filter alone by rounding only.
template <int C>
void box_shrink_rows(const Image& in, Image& out, std::uint32_t kx, std::uint32_t ky) {
  const std::uint32_t ow = out.width, oh = out.height;
  // With width 10 and kx 4, ow is 3 but full is 2; the two columns left over form the third output
  // pixel.
  const std::uint32_t full = in.width / kx;  // output columns with a whole block
  std::vector<std::uint32_t> sum(std::size_t{ow} * C);
  for (std::uint32_t oy = 0; oy < oh; ++oy) {
    std::fill(sum.begin(), sum.end(), 0);
    const std::uint32_t y0 = oy * ky, y1 = std::min(in.height, y0 + ky);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* p = in.pixels.data() + std::size_t{y} * in.width * C;
      std::uint32_t* s = sum.data();
      for (std::uint32_t ox = 0; ox < full; ++ox, s += C) {
        for (std::uint32_t i = 0; i < kx; ++i, p += C)
          for (int c = 0; c < C; ++c) s[c] += p[c];
      }
      for (std::uint32_t x = full * kx; x < in.width; ++x, p += C)
        for (int c = 0; c < C; ++c) s[c] += p[c];
    }
    std::uint8_t* d = out.pixels.data() + std::size_t{oy} * ow * C;
    const std::uint32_t rows = y1 - y0;
    for (std::uint32_t ox = 0; ox < ow; ++ox) {
      // n is the number of pixels really summed, so partial blocks at the right and bottom get a
      // true average; n / 2 rounds it to nearest.
      const std::uint32_t n = (ox < full ? kx : in.width - full * kx) * rows;
      for (int c = 0; c < C; ++c)
        d[std::size_t{ox} * C + c] = static_cast<std::uint8_t>((sum[std::size_t{ox} * C + c] + n / 2) / n);
    }
  }
}

Image box_shrink(const Image& in, std::uint32_t kx, std::uint32_t ky) {
  Image out = blank_like(in, (in.width + kx - 1) / kx, (in.height + ky - 1) / ky);
  switch (in.channels) {
    case 1: box_shrink_rows<1>(in, out, kx, ky); break;
    case 2: box_shrink_rows<2>(in, out, kx, ky); break;
    case 3: box_shrink_rows<3>(in, out, kx, ky); break;
    default: box_shrink_rows<4>(in, out, kx, ky); break;
  }
  return out;
}

// The integer pre-shrink for one axis: none below a fivefold reduction.
std::uint32_t pre_shrink_factor(std::uint32_t in, std::uint32_t out) {
  // Dropping the fraction leaves the filter at least a 2.5-fold reduction to do: a ratio of 10
  // gives factor 4, 7.4 gives 2 and 4.9 gives 1.
  const double r = double(in) / out;
  return r >= 5.0 ? static_cast<std::uint32_t>(r / 2.5) : 1;
}

}  // namespace

Size fit_longest_side(Size source, std::uint32_t longest) {
  const std::uint32_t m = std::max(source.width, source.height);
  // Returning early for a zero side also keeps the divisions below from dividing by zero.
  if (m <= longest || source.width == 0 || source.height == 0) return source;
  const float s = static_cast<float>(longest) / static_cast<float>(m);
  // A box side is at least one pixel, so extreme strips keep their long side.
  const auto bw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<float>(source.width) * s));
  const auto bh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<float>(source.height) * s));
  // The smaller ratio keeps both sides inside the box. For 3000×2000 at 1024 the box is 1024×682,
  // so r = 682 / 2000 = 0.341 and the width becomes 1023.
  const double r = std::min(double(bw) / source.width, double(bh) / source.height);
  return {round_side(source.width * r), round_side(source.height * r)};
}

Size fit_into_square(Size source, std::uint32_t box) {
  if (source.width == box && source.height == box) return source;
  const double r = std::min(double(box) / source.width, double(box) / source.height);
  return {round_side(source.width * r), round_side(source.height * r)};
}

Image resize(const Image& image, Size to, Filter filter) {
  // Works from the caller's pixels where it can: a full-size copy of a large
  // source would double the peak memory of a preview job.
  Image owned;
  const Image* src = &image;
  if (image.bit_depth != 8) {
    owned = to_8bit(image);
    src = &owned;
  }
  if (to.width == src->width && to.height == src->height) return src == &owned ? std::move(owned) : image;
  if (filter != Filter::kArea) {
    const std::uint32_t kx = pre_shrink_factor(src->width, to.width), ky = pre_shrink_factor(src->height, to.height);
    if (kx > 1 || ky > 1) {
      // box_shrink completes a new image before the assignment, so src may point at owned while it
      // is being read.
      owned = box_shrink(*src, kx, ky);
      src = &owned;
    }
  }
  const Kernel k = kernel_of(filter);
  Image mid;
  const Image* rows = src;
  if (to.width != src->width) {
    mid = blank_like(*src, to.width, src->height);
    run_horizontal(*src, mid, make_taps(src->width, to.width, k));
    // Drops the converted or pre-shrunk copy before the vertical pass allocates. src may point at
    // it, so src must not be read from here on.
    owned = Image{};
    rows = &mid;
  }
  if (to.height == rows->height) return rows == &mid ? std::move(mid) : *rows;
  Image out = blank_like(*rows, rows->width, to.height);
  vertical(rows->pixels.data(), rows->row_bytes(), out.pixels.data(), to.height,
           make_taps(rows->height, to.height, k));
  return out;
}

}  // namespace lumidra::imaging
