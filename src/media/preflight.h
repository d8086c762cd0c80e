#pragma once
// The reference limits of a multimodal prompt: at most 9 images and 8 MiB of
// decoded JPEG data, measured exactly as the request will send them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/record.h"

namespace lumidra::media {

inline constexpr std::size_t kMaxMultimodalReferences = 9;
inline constexpr std::uint64_t kMaxMultimodalDecodedBytes = 8'388'608;

// 1..9; else "多模态提示词最多支持 9 张参考图，当前共 {} 张，请减少 {} 张后重试。".
Status check_multimodal_reference_count(std::uint64_t count);

// The bytes the Base64 after the first "," decodes to, by length and "="
// padding alone; nullopt without a comma or with a length not a multiple of 4.
std::optional<std::uint64_t> data_url_decoded_size(std::string_view data_url);

struct PreflightGroup {
  std::uint64_t reference_count = 0;
  std::uint64_t total_decoded_bytes = 0;
  std::uint64_t max_references = kMaxMultimodalReferences;
  std::uint64_t max_decoded_bytes = kMaxMultimodalDecodedBytes;
  bool allowed = false;
};

const json::Table<PreflightGroup>& json_table(const PreflightGroup*);

Result<std::vector<PreflightGroup>> preflight_prompt_references_blocking(
    std::vector<std::vector<std::string>> groups);

}  // namespace lumidra::media
