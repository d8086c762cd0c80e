/*
 * Decides which names are accepted for files and folders, and gives the lower-case form used to
 * find clashes. Both work on code points decoded from UTF-8, with malformed bytes read as U+FFFD,
 * so the length limit counts characters and not bytes. A name is accepted or refused but not
 * repaired.
 */
#include "skill_delivery/file_names.h"

#include <locale.h>
#include <wctype.h>

#include <array>

#include "common/utf8.h"
#include "common/whitespace.h"

namespace lumidra::skill_delivery {
namespace {

constexpr std::size_t kMaxNameChars = 150;

std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const long cp = decode_utf8_at(text, i, len);
    out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
    i += len;
  }
  return out;
}

// Only the part before the first dot counts, without trailing blanks: "nul.txt" and "con .md" are
// reserved, "console" is not. COM and LPT need exactly one digit after them, so "COM10" passes.
bool is_reserved_device_name(std::string_view name) {
  std::string stem(trim_end(name.substr(0, name.find('.'))));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == reserved) return true;
  }
  if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view digit = std::string_view(stem).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript 1, 2 and 3 take two bytes in UTF-8, so the one-byte test above misses them.
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

}  // namespace

Result<std::string> check_file_name(std::string_view name) {
  const std::u32string chars = decode(name);
  bool bad = chars.empty() || chars.size() > kMaxNameChars || chars.front() == U'.' || chars.back() == U'.' ||
             chars.back() == U' ' || is_reserved_device_name(name);
  for (char32_t c : chars) {
    if (bad) break;
    bad = c < 0x20 || (c >= 0x7f && c <= 0x9f) || std::u32string_view(U"\"<>:/\\|?*").find(c) != std::u32string_view::npos;
  }
  if (bad) return make_error(std::string(kUnsafeNameMessage));
  return std::string(name);
}

std::string unicode_lowercase(std::string_view text) {
  // Opened once and kept, so the result does not depend on the user's locale. If it cannot be
  // opened, only A to Z are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode(text)) {
    append_utf8(out, utf8 != static_cast<locale_t>(0) ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8))
                                                      : (c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return out;
}

json::Value to_json(const DeliveryItemResult& result) {
  json::Value v = json::Value::object(
      {{"id", result.id}, {"name", result.name}, {"path", result.path}, {"status", result.status}});
  if (result.error) v.set("error", *result.error);
  return v;
}

}  // namespace lumidra::skill_delivery
