/*
 * Walks the components of both paths in step, on their text alone: the file system is not
 * consulted and symbolic links are not resolved.
 */
#include "common/paths.h"

#include <algorithm>

namespace lumidra {
namespace fs = std::filesystem;

bool path_is_below(const fs::path& path, const fs::path& root) {
  auto dotted = [](const fs::path& p) {
    return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == "." || c == ".."; });
  };
  if (dotted(path) || dotted(root)) return false;
  auto p = path.begin();
  for (const fs::path& r : root) {
    if (r.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != r) return false;
    ++p;
  }
  // Equal paths have nothing left here, so "/a" is not below "/a".
  return std::any_of(p, path.end(), [](const fs::path& c) { return !c.empty(); });
}

}  // namespace lumidra
