#pragma once
// A recursive removal that never acts through a link: it works on
// descriptors, so a link swapped in during the walk cannot lead it out of the
// folder it was given.

#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.h"

namespace lumidra {

// Removes the folder `dir` with everything in it. `dir` itself must be a
// folder, not a link to one (ENOTDIR / ELOOP otherwise); links inside are
// removed as links. The names in `last` (direct children of `dir`) are
// removed after everything else, in the given order, so a removal that stops
// half-way leaves them in place. Stops at the first failure with the system's
// text; what was removed until then stays removed.
Status remove_tree(const std::filesystem::path& dir, std::span<const std::string_view> last = {});

}  // namespace lumidra
