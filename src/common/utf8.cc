/*
 * Decodes, checks, cuts, repairs and writes UTF-8 text. Validation and repair both step through
 * the text with decode_utf8_at(), which reports how many bytes to move on even when it fails.
 * Counting and cutting do not decode: they look for bytes that are not of the form 10xxxxxx, which
 * start a character, and so assume valid input for exact results.
 */
#include "common/utf8.h"

namespace lumidra {

// Needs pos < s.size(). Returns the code point, or -1 for a malformed or truncated sequence; len
// is at least 1 either way, so a caller that adds it to pos makes progress.
long decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  long cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return -1;
    unsigned char b = byte(pos + i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return -1;
    // For E4 B8 AD, cp goes from 0x4 to 0x138 and then to 0x4E2D.
    cp = cp << 6 | (b & 0x3F);
    // On failure len covers just the bytes accepted so far. In E4 B8 41 it ends as 2, so
    // utf8_lossy() writes one replacement character and still keeps the 'A'.
    len = i + 1;
  }
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII runs are the common case in stored records.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len;
    if (decode_utf8_at(s, pos, len) < 0) return false;
    pos += len;
  }
  return true;
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view utf8_prefix_chars(std::string_view s, std::size_t max_chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cutting at the start of the next character keeps all the continuation bytes of the last
      // one counted.
      if (seen == max_chars) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string_view utf8_prefix_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // If the cut falls inside a character, it moves back to that character's first byte: a
  // three-byte character with a limit of 2 gives an empty result.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above 10FFFF have no UTF-8 form, so U+FFFD is written in their place.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives C0 | 3 = C3, followed by 80 | 29 = A9.
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t len;
    if (decode_utf8_at(s, pos, len) < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

bool contains_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // C1 controls are the pairs C2 80 .. C2 9F.
    if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  return false;
}

}  // namespace lumidra
