/*
 * Measures groups of reference images against the prompt limits. Each group's count is checked
 * first, then each distinct path is encoded to a data URL whose decoded size is worked out from
 * its length. One size cache serves the whole call, so groups sharing a path cost one encoding. A
 * bad count or a failed encoding ends the whole call, while too many bytes only leaves that group
 * not allowed.
 */
#include "media/preflight.h"

#include <limits>
#include <map>
#include <set>

#include "json/record.h"
#include "media/data_url.h"

namespace lumidra::media {

const json::Table<PreflightGroup>& json_table(const PreflightGroup*) {
  using json::field;
  static const json::Table<PreflightGroup> table("PreflightGroup", {
      field<&PreflightGroup::reference_count>("referenceCount"),
      field<&PreflightGroup::total_decoded_bytes>("totalDecodedBytes"),
      field<&PreflightGroup::max_references>("maxReferences"),
      field<&PreflightGroup::max_decoded_bytes>("maxDecodedBytes"),
      field<&PreflightGroup::allowed>("allowed"),
  });
  return table;
}

Status check_multimodal_reference_count(std::uint64_t count) {
  if (count >= 1 && count <= kMaxMultimodalReferences) return ok_status();
  // Guards the unsigned subtraction: 12 gives 3, and the refused count 0 gives 0 instead of
  // wrapping.
  const std::uint64_t excess = count > kMaxMultimodalReferences ? count - kMaxMultimodalReferences : 0;
  return make_error("多模态提示词最多支持 9 张参考图，当前共 " + std::to_string(count) + " 张，请减少 " +
                    std::to_string(excess) + " 张后重试。");
}

std::optional<std::uint64_t> data_url_decoded_size(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view p = text.substr(comma + 1);
  const std::uint64_t n = p.size();
  if (n % 4 != 0) return std::nullopt;
  // Four characters carry three bytes, less one per padding sign: 8 characters ending in "==" give
  // 6 - 2 = 4.
  std::uint64_t size = n / 4 * 3;
  if (n >= 2 && p.ends_with("==")) {
    size -= 2;
  } else if (n >= 1 && p.ends_with('=')) {
    size -= 1;
  }
  return size;
}

Result<std::vector<PreflightGroup>> preflight_prompt_references_blocking(
    std::vector<std::vector<std::string>> groups) {
  std::map<std::string, std::uint64_t> measured;
  std::vector<PreflightGroup> out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    LUMIDRA_CHECK(check_multimodal_reference_count(group.size()));
    // Repeats add no bytes and are left out of reference_count, though the check above counted
    // them. The views point into group, which must stay unchanged meanwhile.
    std::set<std::string_view> seen;
    std::uint64_t total = 0;
    for (const auto& path : group) {
      if (!seen.insert(path).second) continue;
      auto known = measured.find(path);
      if (known == measured.end()) {
        LUMIDRA_TRY(std::string url, image_file_to_data_url(path));
        auto size = data_url_decoded_size(url);
        if (!size) return make_error("参考图数据格式无法计量。");
        known = measured.emplace(path, *size).first;
      }
      // Adds with saturation, since a wrapped total could slip under the limit.
      total = known->second > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + known->second;
    }
    PreflightGroup g;
    g.reference_count = seen.size();
    g.total_decoded_bytes = total;
    g.allowed = total <= kMaxMultimodalDecodedBytes;
    out.push_back(g);
  }
  return out;
}

}  // namespace lumidra::media
