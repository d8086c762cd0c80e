/*
 * Converts 16-byte UUIDs to text and back. Parsing chooses the text form by length alone, checks
 * and strips any wrapper, and hands the digits to one shared reader. Both printers emit lower-case
 * hex from the same table, and the two text checks at the end are built on parse, so they accept
 * nothing that it refuses.
 */
#include "common/uuid.h"

#include <algorithm>

#include "common/random.h"

namespace lumidra {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping hyphens only at the given offsets.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) {
  // Indexes `s` without bounds checks, so the caller must pass exactly 32 characters, or 36 when
  // hyphenated.
  Uuid::Bytes out{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // These are byte indexes; in the text the hyphens fall at offsets 8, 13, 18 and 23.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_value(s[pos]);
    int lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(out);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Uuid Uuid::random_v4() {
  Bytes b{};
  fill_random_or_die(b);
  // The high nibble becomes version 4 and the low one stays random: 0xAB turns into 0x4B. The next
  // line likewise forces the top two bits to 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

bool Uuid::is_nil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

std::string Uuid::to_simple_string() const {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string new_uuid_v4_string() { return Uuid::random_v4().to_string(); }

bool is_uuid_v4_text(std::string_view text) {
  auto id = Uuid::parse(text);
  return id && id->version() == 4;
}

bool is_canonical_uuid_text(std::string_view text) {
  auto id = Uuid::parse(text);
  // parse accepts upper-case digits, so only the comparison with the reprinted form rejects them.
  return id && text.size() == 36 && id->to_string() == text;
}

}  // namespace lumidra
