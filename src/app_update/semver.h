#pragma once
// Semantic versions in the strict grammar of Semantic Versioning 2.0.0, and
// their order: precedence first, then build metadata as the last tie-break
// (numeric build identifiers by value, a longer text above an equal value,
// any build metadata above none).

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumidra::app_update {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // identifiers, split at "."
  std::vector<std::string> build;  // identifiers, split at "."
};

// No prefix letter, no blanks, numeric parts and numeric pre-release
// identifiers without leading zeros, no empty identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace lumidra::app_update
