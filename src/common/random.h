#pragma once
// Random bytes straight from the kernel (getrandom(2)): the only source of
// randomness for ids and keys.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace lumidra {

// Fills `out` completely; blocks only until the kernel's pool is first seeded.
// Fails with the system's error text (e.g. on a kernel without getrandom).
Status fill_random(std::span<std::uint8_t> out);

// As fill_random, for callers that cannot go on without randomness: a failure
// of the kernel's random source aborts the process with a diagnostic.
void fill_random_or_die(std::span<std::uint8_t> out);

}  // namespace lumidra
