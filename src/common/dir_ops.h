#pragma once
// Folder moves and removals that never act through a link: a move that
// refuses to replace anything at the target, and a recursive removal that
// works on descriptors, so a link swapped in during the walk cannot lead it
// out of the folder it was given.

#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.h"

namespace lumidra {

// renameat2(RENAME_NOREPLACE) of `from` to `to`, then fsync of both parent
// folders. Anything at `to`, an empty folder included, fails with EEXIST
// (a plain rename(2) would silently replace an empty folder). A file system
// without the flag fails with its EINVAL rather than falling back to a racy
// check. The error is the system's text.
Status move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the folder `dir` with everything in it. `dir` itself must be a
// folder, not a link to one (ENOTDIR / ELOOP otherwise); links inside are
// removed as links. The names in `last` (direct children of `dir`) are
// removed after everything else, in the given order, so a removal that stops
// half-way leaves them in place. Stops at the first failure with the system's
// text; what was removed until then stays removed.
Status remove_tree(const std::filesystem::path& dir, std::span<const std::string_view> last = {});

// fsync of a folder, best effort (after a rename inside it).
void sync_dir(const std::filesystem::path& dir);

}  // namespace lumidra
