#pragma once
// The interface build embedded in the executable (generated at build time).

#include <cstdint>

#include "lib/embedded_assets.h"

namespace lumidra::webassets {

const lib::AssetTable& embedded_assets();
std::uint64_t embedded_bytes();         // before compression
std::uint64_t embedded_stored_bytes();  // as stored

}  // namespace lumidra::webassets
