#include "common/base64.h"

namespace lumidra {

void base64_append(std::string& out, std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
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
    const unsigned v = (s[i] << 16) | (rest == 2 ? s[i + 1] << 8 : 0);
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    d[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

}  // namespace lumidra
