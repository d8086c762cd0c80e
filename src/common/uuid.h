#pragma once
// 128-bit UUIDs: random version-4 generation, the canonical text form, and
// parsing of the four standard text forms:
//   simple     32 hex digits                      "67e5504410b1426f9247bb680e5fe0c8"
//   hyphenated 8-4-4-4-12                         "67e55044-10b1-426f-9247-bb680e5fe0c8"
//   braced     "{" hyphenated "}"
//   urn        "urn:uuid:" hyphenated  (the prefix itself in lower case only)
// Hex digits may be of either case. Nothing else is accepted: no surrounding
// blanks, no other brackets, no hyphens in other places.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumidra {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh random version-4 UUID (RFC 9562 variant) from the kernel's random
  // source. Aborts only if the kernel cannot give random bytes at all.
  static Uuid random_v4();

  // Any of the four text forms above, else nullopt.
  static std::optional<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // The version digit: the 13th hex digit (first of the third group).
  int version() const { return bytes_[6] >> 4; }
  // True when the variant bits are those of RFC 9562 / RFC 4122 (10xx).
  bool has_rfc_variant() const { return (bytes_[8] & 0xC0) == 0x80; }
  bool is_nil() const;

  // Canonical form: lower-case hyphenated, 36 characters.
  std::string to_string() const;
  // 32 lower-case hex digits, no hyphens.
  std::string to_simple_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// A new random version-4 UUID in canonical form (what temporary file names,
// record ids and idempotency keys use).
std::string new_uuid_v4_string();

// True when `text` parses in one of the four forms and its version digit is 4.
// The variant bits are not examined (keys with odd variants are accepted).
bool is_uuid_v4_text(std::string_view text);

// True when `text` is exactly the canonical form (lower-case, hyphenated) of a
// UUID of any version. Folder names must be canonical; other forms are refused,
// never normalised.
bool is_canonical_uuid_text(std::string_view text);

}  // namespace lumidra
