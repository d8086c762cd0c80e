/*
 * Turns bytes into Base64 text and back, with one shared routine per direction. Encoding appends
 * whole groups of four characters to a string the caller owns. Both decoders run the same loop and
 * return nullopt, with no partial output, at the first thing they refuse.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace lumidra {

void base64_append(std::string& out, std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters. The resize may
  // move the buffer, so `d` is taken after it.
  out.resize(start + (in.size() + 2) / 3 * 4);
  char* d = out.data() + start;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3, d += 4) {
    const unsigned v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = kAlphabet[(v >> 6) & 63];
    d[3] = kAlphabet[v & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    // One byte left, such as "M" (0x4D), gives v = 0x4D0000 and the group "TQ==".
    const unsigned v = (s[i] << 16) | (rest == 2 ? s[i + 1] << 8 : 0);
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    d[3] = '=';
  }
}

namespace {

// One decoder for both forms; they differ only in the unused bits of a
// padded last group, which the strict form requires to be zero.
std::optional<std::string> decode(std::string_view text, bool zero_tail_bits) {
  static constexpr auto kValues = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<signed char>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // At most two "=" count as padding; a third stays in the body, where the table refuses it.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.resize(text.size() / 4 * 3 - pad);
  char* d = out.data();
  const std::size_t body = text.size() - pad;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const signed char v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old bits run off the top of `acc` harmlessly, since at most its low 12 bits are still read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *d++ = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // One "=" leaves 2 unused bits, two leave 4. "QQ==" and "QR==" both decode to "A", but the
  // strict form refuses the second, whose unused bits are 0001.
  if (zero_tail_bits && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) { return decode(text, true); }

std::optional<std::string> base64_decode(std::string_view text) { return decode(text, false); }

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

}  // namespace lumidra
