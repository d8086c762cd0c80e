/*
 * Trims Unicode white space from UTF-8 text without copying. Both trims step one decoded character
 * at a time through blank_at. The results are views into the caller's bytes and must not outlive
 * them.
 */
#include "common/whitespace.h"

#include <cstddef>

#include "common/utf8.h"

namespace lumidra {

bool is_unicode_whitespace(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {
bool blank_at(std::string_view s, std::size_t pos, std::size_t& len) {
  long cp = decode_utf8_at(s, pos, len);
  return cp >= 0 && is_unicode_whitespace(static_cast<char32_t>(cp));
}
}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  std::size_t len;
  while (pos < s.size() && blank_at(s, pos, len)) pos += len;
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward so that ill-formed bytes are judged exactly as trim_start does.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t len;
    bool blank = blank_at(s, pos, len);
    // `len` is at least 1 even for ill-formed bytes, so the loop always advances.
    pos += len;
    // Marks the offset after the last non-blank character: "a b " gives 1, then 3, keeping the
    // inner blank.
    if (!blank) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace lumidra
