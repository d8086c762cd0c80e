#pragma once
// Z85 (ZeroMQ Base-85) and the per-process invoke key.

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace lumidra::lib {

// Encodes groups of four bytes (big-endian) as five characters each.
// The input length must be a multiple of four; other lengths give "".
std::string z85_encode(std::span<const std::uint8_t> bytes);

// 16 bytes from the kernel's random source, Z85-encoded: 20 characters.
// There is no fallback source: failure is an error.
Result<std::string> make_invoke_key();

// Compares two keys without leaking the position of the first difference.
bool keys_equal(std::string_view a, std::string_view b);

}  // namespace lumidra::lib
