#pragma once
// The one check-and-normalise step every standard passes when it crosses
// the transfer boundary, with its two small companions.

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "workspace/records.h"

namespace lumidra::standard_transfer {

using workspace::StandardRecord;
using workspace::StandardVersion;

inline constexpr std::size_t kMaxStandardsPerCall = 100;

// "{label}不能为空。" when blank after Unicode trimming, else
// "{label}长度超过限制。" when the untrimmed value has more than `limit`
// characters (Unicode scalar values).
Status check_text_field(std::string_view value, std::string_view label, std::size_t limit);

// Bounds, cleans and rebuilds every standard's history into its fixed shape;
// the first message that applies, or the normalised list in the same order.
Result<std::vector<StandardRecord>> validate_standard_records(std::vector<StandardRecord> records);

// Every standard's images emptied; nothing else changes.
std::vector<StandardRecord> clear_standard_images(std::vector<StandardRecord> records);

// The order used to pick between two snapshots of one version number:
// createdAt, then source, then the rules, each compared as bytes.
bool snapshot_greater(const StandardVersion& a, const StandardVersion& b);

// One snapshot per version number (a later one wins only when greater),
// sorted newest first and cut to the `keep` newest.
std::vector<StandardVersion> merge_version_snapshots(std::vector<StandardVersion> snapshots,
                                                     std::size_t keep);

}  // namespace lumidra::standard_transfer
