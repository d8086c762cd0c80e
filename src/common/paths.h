#pragma once

#include <filesystem>

namespace lumidra {

// Whether `path` lies strictly below `root`, compared component by component
// (a trailing separator on either is ignored). Any "." or ".." component in
// either answers false: a path that could climb out of the root by its
// letters is never taken as inside it. Every check of a path against a root
// goes through here.
bool path_is_below(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace lumidra
