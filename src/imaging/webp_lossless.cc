// A small VP8L writer for preview files. The form is fixed (subtract-green,
// then one predictor transform; no colour cache, no meta prefix codes), so
// libwebp's encoder, which picks its own transforms, cannot write it. Within
// that form: one predictor mode per 16×16 block chosen by residual size, and
// copies from the left or above pixel for runs, which covers flat areas.

#include "imaging/webp_lossless.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <vector>

namespace lumidra::imaging {
namespace {

constexpr int kBlockBits = 4;
constexpr int kNumLengthCodes = 24;
constexpr int kGreenAlphabet = 256 + kNumLengthCodes;
constexpr int kDistanceAlphabet = 40;
constexpr int kMaxCodeLength = 15;
constexpr int kMinMatch = 4;
// The longest length the 24 length codes can express: prefix_encode turns 4096 into symbol 23, the
// last one, with all ten extra bits set.
constexpr int kMaxMatch = 4096;
// The format's fixed order for the lengths of the code-length code. write_code cuts zero entries
// off its end.
constexpr std::array<int, 19> kCodeLengthOrder = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Packs values low bit first. Fewer than 8 bits stay pending between calls, so 32 more always fit.
// Bits above n must be zero, or they would leak into the next value. put(5, 3) followed by put(1,
// 2) leaves 01101 pending.
class BitWriter {
 public:
  void put(std::uint32_t bits, int n) {
    acc_ |= std::uint64_t{bits} << used_;
    used_ += n;
    while (used_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xff));
      acc_ >>= 8;
      used_ -= 8;
    }
  }
  std::string finish() {
    if (used_ > 0) out_.push_back(static_cast<char>(acc_ & 0xff));
    acc_ = 0;
    used_ = 0;
    return std::move(out_);
  }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  std::string out_;
  std::uint64_t acc_ = 0;
  int used_ = 0;
};

// A prefix code: lengths for the header, and the bit-reversed codes to emit.
// A code with a single used symbol costs no bits per symbol (the decoder's
// rule), though its length is written as 1.
struct PrefixCode {
  std::vector<std::uint8_t> lengths;
  std::vector<std::uint16_t> codes;
  bool single = false;

  void emit(BitWriter& bw, int symbol) const {
    if (!single) bw.put(codes[symbol], lengths[symbol]);
  }
};

// Huffman lengths limited to `limit` bits: counts are raised to a growing
// floor until the tree is shallow enough.
std::vector<std::uint8_t> huffman_lengths(const std::vector<std::uint32_t>& counts, int limit) {
  const int n = static_cast<int>(counts.size());
  std::vector<std::uint8_t> lengths(n, 0);
  std::vector<int> used;
  for (int i = 0; i < n; ++i)
    if (counts[i] > 0) used.push_back(i);
  if (used.empty()) return lengths;
  if (used.size() == 1) {
    lengths[used[0]] = 1;
    return lengths;
  }
  // The loop ends because once floor reaches the largest count the weights are equal and the tree
  // is balanced: 280 symbols then need at most 9 bits and 19 symbols at most 5, within the limits
  // of 15 and 7. A repeated round overwrites the lengths of all used symbols.
  for (std::uint32_t floor = 1;; floor *= 2) {
    // A leaf has left = -1 and keeps its symbol in right; an inner node holds two node indices.
    struct Node {
      std::uint64_t weight;
      int left, right;
    };
    std::vector<Node> nodes;
    nodes.reserve(used.size() * 2);
    using Item = std::pair<std::uint64_t, int>;
    // Equal weights are ordered by node index, so the same counts give the same lengths on any
    // platform.
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    for (int s : used) {
      nodes.push_back({std::max(counts[s], floor), -1, s});
      heap.emplace(nodes.back().weight, static_cast<int>(nodes.size() - 1));
    }
    while (heap.size() > 1) {
      auto [wa, a] = heap.top();
      heap.pop();
      auto [wb, b] = heap.top();
      heap.pop();
      nodes.push_back({wa + wb, a, b});
      heap.emplace(wa + wb, static_cast<int>(nodes.size() - 1));
    }
    int max_depth = 0;
    std::vector<std::pair<int, int>> stack = {{heap.top().second, 0}};
    while (!stack.empty()) {
      auto [i, d] = stack.back();
      stack.pop_back();
      if (nodes[i].left < 0) {
        lengths[nodes[i].right] = static_cast<std::uint8_t>(d);
        max_depth = std::max(max_depth, d);
      } else {
        stack.emplace_back(nodes[i].left, d + 1);
        stack.emplace_back(nodes[i].right, d + 1);
      }
    }
    if (max_depth <= limit) return lengths;
  }
}

PrefixCode make_code(std::vector<std::uint32_t> counts, int limit) {
  bool any = false;
  for (auto c : counts) any = any || c > 0;
  if (!any) counts[0] = 1;  // an unused alphabet still needs a valid code
  PrefixCode code;
  code.lengths = huffman_lengths(counts, limit);
  code.codes.assign(counts.size(), 0);
  int used = 0;
  for (auto l : code.lengths) used += l > 0;
  code.single = used == 1;
  std::array<int, 16> bl_count{};
  for (auto l : code.lengths) bl_count[l]++;
  // Unused symbols have no code and must not shift the first code of length 1.
  bl_count[0] = 0;
  std::array<int, 16> next{};
  int c = 0;
  for (int bits = 1; bits < 16; ++bits) {
    // Canonical numbering: the first code of a length follows the last shorter one, shifted left.
    // Lengths 2, 1, 2 give the codes 10, 0, 11.
    c = (c + bl_count[bits - 1]) << 1;
    next[bits] = c;
  }
  for (std::size_t s = 0; s < counts.size(); ++s) {
    int len = code.lengths[s];
    if (len == 0) continue;
    std::uint32_t v = static_cast<std::uint32_t>(next[len]++);
    std::uint32_t r = 0;
    // Decoders read a prefix code from its highest bit, while BitWriter sends the lowest first, so
    // 110 is stored as 011.
    for (int i = 0; i < len; ++i) r |= ((v >> i) & 1u) << (len - 1 - i);
    code.codes[s] = static_cast<std::uint16_t>(r);
  }
  return code;
}

// The code lengths of `code` through a code-length code (runs of zeros as
// 17 / 18, repeats of a length as 16).
void write_code(BitWriter& bw, const PrefixCode& code) {
  struct Token {
    std::uint8_t symbol, extra_bits, extra;
  };
  std::vector<Token> tokens;
  const auto& L = code.lengths;
  const std::size_t n = L.size();
  // Turns runs of equal lengths into tokens. 140 zeros become symbol 18 for 138 of them and two
  // single zeros. Eight lengths of 5 become a plain 5, symbol 16 for six repeats and another plain
  // 5; the plain one comes first because 16 repeats the preceding length.
  for (std::size_t i = 0; i < n;) {
    std::uint8_t v = L[i];
    std::size_t run = 1;
    while (i + run < n && L[i + run] == v) ++run;
    if (v == 0) {
      std::size_t left = run;
      while (left > 0) {
        if (left < 3) {
          tokens.push_back({0, 0, 0});
          --left;
        } else if (left <= 10) {
          tokens.push_back({17, 3, static_cast<std::uint8_t>(left - 3)});
          left = 0;
        } else {
          std::size_t take = std::min<std::size_t>(left, 138);
          tokens.push_back({18, 7, static_cast<std::uint8_t>(take - 11)});
          left -= take;
        }
      }
    } else {
      tokens.push_back({v, 0, 0});
      std::size_t left = run - 1;
      while (left > 0) {
        if (left < 3) {
          tokens.push_back({v, 0, 0});
          --left;
        } else {
          std::size_t take = std::min<std::size_t>(left, 6);
          tokens.push_back({16, 2, static_cast<std::uint8_t>(take - 3)});
          left -= take;
        }
      }
    }
    i += run;
  }
  std::vector<std::uint32_t> counts(19, 0);
  for (const auto& t : tokens) counts[t.symbol]++;
  // The limit is 7 because these lengths are written in 3 bits.
  PrefixCode cl = make_code(counts, 7);
  // The header stores num - 4, so at least four entries are kept.
  int num = 19;
  while (num > 4 && cl.lengths[kCodeLengthOrder[num - 1]] == 0) --num;
  bw.put(0, 1);  // normal code
  bw.put(static_cast<std::uint32_t>(num - 4), 4);
  for (int i = 0; i < num; ++i) bw.put(cl.lengths[kCodeLengthOrder[i]], 3);
  bw.put(0, 1);  // every symbol of the alphabet is listed
  for (const auto& t : tokens) {
    cl.emit(bw, t.symbol);
    if (t.extra_bits) bw.put(t.extra, t.extra_bits);
  }
}

// The LZ77 prefix coding of a length or distance value (1-based).
void prefix_encode(std::uint32_t value, int& symbol, int& extra_bits, std::uint32_t& extra) {
  std::uint32_t x = value - 1;
  if (x < 4) {
    symbol = static_cast<int>(x);
    extra_bits = 0;
    extra = 0;
    return;
  }
  // The symbol holds the two highest bits of x and the extra bits hold the rest. For value 10, x =
  // 9 (1001): h = 3 and second = 0 give symbol 6 with two extra bits, and extra = 9 - 8 = 1.
  int h = 31 - __builtin_clz(x);
  std::uint32_t second = (x >> (h - 1)) & 1;
  extra_bits = h - 1;
  symbol = 2 * h + static_cast<int>(second);
  extra = x - ((2 + second) << extra_bits);
}

// One token of the entropy-coded image: a literal ARGB pixel, or a copy.
struct Token {
  std::uint32_t argb_or_len;
  std::uint8_t distance_code;  // 0: literal; 1: above; 2: left
};

// Greedy matching against the pixel to the left and the one above, with ties going to the left. A
// copy may overlap its own source, since decoders copy pixel by pixel: ten equal pixels at the
// start of the image become one literal and a copy of nine.
std::vector<Token> tokenize(const std::vector<std::uint32_t>& px, std::uint32_t width) {
  std::vector<Token> out;
  out.reserve(px.size());
  const std::size_t n = px.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t best = 0;
    std::uint8_t best_code = 0;
    if (i >= 1) {
      std::size_t l = 0;
      while (i + l < n && l < kMaxMatch && px[i + l] == px[i + l - 1]) ++l;
      if (l > best) best = l, best_code = 2;
    }
    if (i >= width && best < kMaxMatch) {
      std::size_t l = 0;
      while (i + l < n && l < kMaxMatch && px[i + l] == px[i + l - width]) ++l;
      if (l > best) best = l, best_code = 1;
    }
    if (best >= kMinMatch) {
      out.push_back({static_cast<std::uint32_t>(best), best_code});
      i += best;
    } else {
      out.push_back({px[i], 0});
      ++i;
    }
  }
  return out;
}

// Colour cache off, then five prefix codes and the tokens.
void write_entropy_image(BitWriter& bw, const std::vector<std::uint32_t>& px, std::uint32_t width, bool top_level) {
  std::vector<Token> tokens = tokenize(px, width);
  std::vector<std::uint32_t> green(kGreenAlphabet, 0), red(256, 0), blue(256, 0), alpha(256, 0),
      dist(kDistanceAlphabet, 0);
  // Counts the symbols that the second loop emits. The two loops must map tokens alike, because a
  // symbol not counted here would have no code.
  for (const auto& t : tokens) {
    if (t.distance_code == 0) {
      green[(t.argb_or_len >> 8) & 0xff]++;
      red[(t.argb_or_len >> 16) & 0xff]++;
      blue[t.argb_or_len & 0xff]++;
      alpha[t.argb_or_len >> 24]++;
    } else {
      int s, eb;
      std::uint32_t e;
      prefix_encode(t.argb_or_len, s, eb, e);
      green[256 + s]++;
      prefix_encode(t.distance_code, s, eb, e);
      dist[s]++;
    }
  }
  bw.put(0, 1);                 // no colour cache
  // Decoders expect this bit for the main image alone, so it must be left out for the predictor
  // modes.
  if (top_level) bw.put(0, 1);  // no meta prefix codes
  const PrefixCode cg = make_code(green, kMaxCodeLength), cr = make_code(red, kMaxCodeLength),
                   cb = make_code(blue, kMaxCodeLength), ca = make_code(alpha, kMaxCodeLength),
                   cd = make_code(dist, kMaxCodeLength);
  // The order of the five codes is fixed by the format.
  write_code(bw, cg);
  write_code(bw, cr);
  write_code(bw, cb);
  write_code(bw, ca);
  write_code(bw, cd);
  for (const auto& t : tokens) {
    if (t.distance_code == 0) {
      // Green goes first because its symbol tells the decoder whether a literal (below 256) or a
      // copy length follows.
      cg.emit(bw, (t.argb_or_len >> 8) & 0xff);
      cr.emit(bw, (t.argb_or_len >> 16) & 0xff);
      cb.emit(bw, t.argb_or_len & 0xff);
      ca.emit(bw, t.argb_or_len >> 24);
    } else {
      int s, eb;
      std::uint32_t e;
      prefix_encode(t.argb_or_len, s, eb, e);
      cg.emit(bw, 256 + s);
      if (eb) bw.put(e, eb);
      prefix_encode(t.distance_code, s, eb, e);
      cd.emit(bw, s);
      if (eb) bw.put(e, eb);
    }
  }
}

inline std::uint32_t average2(std::uint32_t a, std::uint32_t b) {
  // Averages four bytes at once, rounding down: common bits plus half of the differing ones. The
  // mask stops a low bit from sliding into the next byte. For 5 and 8, a & b is 0 and a ^ b is 13,
  // masked to 12, which gives 6.
  return (((a ^ b) & 0xfefefefeu) >> 1) + (a & b);
}

inline int channel(std::uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xff); }

inline std::uint32_t clamp_add_subtract_full(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t out = 0;
  for (int s = 0; s < 32; s += 8) {
    int v = channel(a, s) + channel(b, s) - channel(c, s);
    out |= static_cast<std::uint32_t>(std::clamp(v, 0, 255)) << s;
  }
  return out;
}

inline std::uint32_t clamp_add_subtract_half(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  for (int s = 0; s < 32; s += 8) {
    int av = channel(a, s);
    // The division truncates toward zero, as decoders do; a shift would not. With av = 10 and 13
    // in b, -3 / 2 is -1 and the result is 9.
    int v = av + (av - channel(b, s)) / 2;
    out |= static_cast<std::uint32_t>(std::clamp(v, 0, 255)) << s;
  }
  return out;
}

// Picks the neighbour closer to the estimate L + T - TL. The distance from that estimate to L is
// |T - TL|, which is why pl is built from T and pt from L. A tie must give T, as in the decoder.
inline std::uint32_t select(std::uint32_t L, std::uint32_t T, std::uint32_t TL) {
  int pl = 0, pt = 0;
  for (int s = 0; s < 32; s += 8) {
    pl += std::abs(channel(T, s) - channel(TL, s));
    pt += std::abs(channel(L, s) - channel(TL, s));
  }
  return pl < pt ? L : T;
}

// Mode numbers and rounding belong to the format: a decoder repeats these formulas, so any change
// here would alter the restored pixels.
inline std::uint32_t predict(int mode, std::uint32_t L, std::uint32_t T, std::uint32_t TR, std::uint32_t TL) {
  switch (mode) {
    case 0: return 0xff000000u;
    case 1: return L;
    case 2: return T;
    case 3: return TR;
    case 4: return TL;
    case 5: return average2(average2(L, TR), T);
    case 6: return average2(L, TL);
    case 7: return average2(L, T);
    case 8: return average2(TL, T);
    case 9: return average2(T, TR);
    case 10: return average2(average2(L, TL), average2(T, TR));
    case 11: return select(L, T, TL);
    case 12: return clamp_add_subtract_full(L, T, TL);
    default: return clamp_add_subtract_half(average2(L, T), TL);
  }
}

// Subtracts byte by byte modulo 256, two alternate channels at a time. The bits set between them
// absorb the borrows, so no channel disturbs its neighbour: 3 - 5 gives 254.
inline std::uint32_t sub_pixels(std::uint32_t a, std::uint32_t b) {
  return (((a | 0x00ff00ffu) - (b & 0xff00ff00u)) & 0xff00ff00u) |
         (((a | 0xff00ff00u) - (b & 0x00ff00ffu)) & 0x00ff00ffu);
}

// Reads the bytes as signed, so 254 costs 2 like its opposite; small differences in either
// direction are cheap to code.
inline int residual_cost(std::uint32_t r) {
  int c = 0;
  for (int s = 0; s < 32; s += 8) {
    int v = static_cast<int8_t>(static_cast<std::uint8_t>(r >> s));
    c += std::abs(v);
  }
  return c;
}

// Ties go to the earlier mode, so the order affects the output.
constexpr std::array<int, 4> kTriedModes = {1, 2, 11, 12};

}  // namespace

Result<std::string> encode_webp_lossless(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height) {
  // Both sides are stored minus one in 14 bits, which makes 16384 the largest value that fits.
  if (width < 1 || height < 1 || width > 16384 || height > 16384) return make_error("预览尺寸超出 WebP 上限");
  const std::size_t n = std::size_t{width} * height;
  if (rgba.size() != n * 4) return make_error("像素数据长度与尺寸不符");

  // ARGB words with green subtracted from red and blue.
  std::vector<std::uint32_t> argb(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t r = rgba[i * 4], g = rgba[i * 4 + 1], b = rgba[i * 4 + 2], a = rgba[i * 4 + 3];
    // Differences wrap modulo 256 and the decoder wraps back: red 10 with green 20 is stored as
    // 246.
    argb[i] = (a << 24) | (((r - g) & 0xff) << 16) | (g << 8) | ((b - g) & 0xff);
  }

  const std::uint32_t bw_blocks = (width + (1u << kBlockBits) - 1) >> kBlockBits;
  const std::uint32_t bh_blocks = (height + (1u << kBlockBits) - 1) >> kBlockBits;
  std::vector<std::uint32_t> modes(std::size_t{bw_blocks} * bh_blocks);
  std::vector<std::uint32_t> residual(n);
  auto neighbours = [&](std::uint32_t x, std::uint32_t y, std::uint32_t& L, std::uint32_t& T, std::uint32_t& TR,
                        std::uint32_t& TL) {
    const std::size_t i = std::size_t{y} * width + x;
    // Valid for x and y of at least 1; on the first row or column these indices would leave the
    // row or the array.
    L = argb[i - 1];
    T = argb[i - width];
    TL = argb[i - width - 1];
    // The rightmost pixel's top-right is the current row's leftmost pixel.
    TR = argb[i - width + 1];
  };
  // For a block, first picks the mode, then writes the residuals. Predictions read the unchanged
  // argb values, which the lossless decoder will have rebuilt by then, so residuals go into a
  // separate vector.
  for (std::uint32_t by = 0; by < bh_blocks; ++by) {
    for (std::uint32_t bx = 0; bx < bw_blocks; ++bx) {
      const std::uint32_t x0 = bx << kBlockBits, y0 = by << kBlockBits;
      const std::uint32_t x1 = std::min(width, x0 + (1u << kBlockBits)),
                          y1 = std::min(height, y0 + (1u << kBlockBits));
      int best_mode = 1;
      long best_cost = -1;
      for (int mode : kTriedModes) {
        long cost = 0;
        // The first row and column are skipped because the format fixes their predictors whatever
        // the mode. A block with no other pixels costs 0 in all modes and keeps mode 1.
        for (std::uint32_t y = std::max(y0, 1u); y < y1; ++y) {
          for (std::uint32_t x = std::max(x0, 1u); x < x1; ++x) {
            std::uint32_t L, T, TR, TL;
            neighbours(x, y, L, T, TR, TL);
            cost += residual_cost(sub_pixels(argb[std::size_t{y} * width + x], predict(mode, L, T, TR, TL)));
          }
        }
        if (best_cost < 0 || cost < best_cost) best_cost = cost, best_mode = mode;
      }
      // The decoder takes the mode from the green channel. The other channels are constant, so
      // their codes have a single symbol and cost no bits.
      modes[std::size_t{by} * bw_blocks + bx] = 0xff000000u | (static_cast<std::uint32_t>(best_mode) << 8);
      for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
          const std::size_t i = std::size_t{y} * width + x;
          std::uint32_t pred;
          if (x == 0 && y == 0) {
            pred = 0xff000000u;
          } else if (y == 0) {
            pred = argb[i - 1];
          } else if (x == 0) {
            pred = argb[i - width];
          } else {
            std::uint32_t L, T, TR, TL;
            neighbours(x, y, L, T, TR, TL);
            pred = predict(best_mode, L, T, TR, TL);
          }
          residual[i] = sub_pixels(argb[i], pred);
        }
      }
    }
  }
  argb = {};

  BitWriter bw;
  bw.reserve(n * 2);
  bw.put(0x2f, 8);
  bw.put(width - 1, 14);
  bw.put(height - 1, 14);
  bw.put(1, 1);  // alpha is used
  bw.put(0, 3);  // version
  // A 1 bit announces a transform and two bits give its type. They are listed in the order
  // applied; the decoder undoes them in reverse, prediction first and then green.
  bw.put(1, 1);
  bw.put(2, 2);  // subtract green
  bw.put(1, 1);
  bw.put(0, 2);  // predictor
  bw.put(kBlockBits - 2, 3);
  write_entropy_image(bw, modes, bw_blocks, false);
  bw.put(0, 1);  // no further transform
  write_entropy_image(bw, residual, width, true);
  std::string stream = bw.finish();

  const auto L = static_cast<std::uint32_t>(stream.size());
  const std::uint32_t pad = L & 1;
  std::string file;
  file.reserve(20 + L + pad);
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  file += "RIFF";
  // The RIFF size counts what follows it: 12 bytes of tags and chunk length, the stream and its
  // padding. The chunk length leaves the padding out. A 101-byte stream gives 114 here and 101
  // below, in a file of 122 bytes.
  u32(L + pad + 12);
  file += "WEBPVP8L";
  u32(L);
  file += stream;
  if (pad) file.push_back('\0');
  return file;
}

WebpHeaderSize read_webp_header_size(std::span<const std::uint8_t> h) {
  WebpHeaderSize out;
  // 25 bytes cover the 20-byte container header, the signature byte and the four bytes holding
  // both sizes. The length test comes first because the others read at fixed offsets.
  if (h.size() < 25 || std::memcmp(h.data(), "RIFF", 4) != 0 || std::memcmp(h.data() + 8, "WEBPVP8L", 8) != 0 ||
      h[20] != 0x2f) {
    return out;
  }
  std::uint32_t bits = std::uint32_t{h[21]} | (std::uint32_t{h[22]} << 8) | (std::uint32_t{h[23]} << 16) |
                       (std::uint32_t{h[24]} << 24);
  // Sizes are stored minus one, low bits first: a field of 1023 means 1024 pixels.
  out.width = (bits & 0x3fff) + 1;
  out.height = ((bits >> 14) & 0x3fff) + 1;
  out.ok = true;
  return out;
}

}  // namespace lumidra::imaging
