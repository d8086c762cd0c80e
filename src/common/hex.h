#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lumidra {

// Lower-case hexadecimal, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace lumidra
