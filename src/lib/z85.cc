/*
 * Writes binary as printable base-85 text, and builds on that a random key and a comparison of two
 * keys.
 */
#include "lib/z85.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "common/random.h"

namespace lumidra::lib {
namespace {
constexpr char kAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return {};
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char group[5];
    // Remainders come out lowest digit first, so the group fills from its end: the bytes 0, 0, 0,
    // 86 give the value 86 and the text 00011. Five digits are enough for any value, as 85^5 is
    // above 2^32.
    for (int d = 4; d >= 0; --d) {
      group[d] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

Result<std::string> make_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  LUMIDRA_CHECK(fill_random(bytes));
  return z85_encode(bytes);
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with no early exit, so equal-length keys take the same number of
  // steps.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace lumidra::lib
