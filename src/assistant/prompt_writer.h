#pragma once
// Prompt writing: a brief and a standard's style points turned into a
// generation prompt and a negative prompt of a chosen length, by the
// gateway's prompt service (or, with no gateway address, the user's own
// chat-completions service), and the multimodal writer that also sends one to
// nine reference images.
//
// The pieces below are plain functions; prompt_commands.cc does the network
// work with them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/app_config.h"
#include "json/record.h"
#include "json/value.h"

namespace lumidra::assistant {

inline constexpr std::string_view kPromptPath = "/v1/brain/prompt";
inline constexpr std::string_view kPromptLabel = "云端提示词";
inline constexpr std::uint64_t kPromptTimeoutS = 135;
inline constexpr std::uint64_t kConfiguredPromptTimeoutS = 60;
inline constexpr std::string_view kMultimodalPath = "/v1/brain/multimodal-prompt";
inline constexpr std::string_view kMultimodalLabel = "云端多模态提示词";
inline constexpr std::uint64_t kMultimodalTimeoutS = 270;
inline constexpr std::uint64_t kMaxPromptImagesDecodedBytes = 8'388'608;
inline constexpr double kPromptDefaultDegree = 0.8;
inline constexpr double kMultimodalDefaultDegree = 0.7;
inline constexpr std::string_view kDefaultNegativePrompt =
    "lowres, bad anatomy, watermark, text, logo, blurry, distorted, extra fingers";

struct WrittenPrompt {
  std::string prompt;
  std::string negative;
  std::string model;
  std::string cost_hint;
};
const json::Table<WrittenPrompt>& json_table(const WrittenPrompt*);

struct MultimodalPrompt {
  std::string negative;
  std::string prompt;
};
const json::Table<MultimodalPrompt>& json_table(const MultimodalPrompt*);

// The given degree, or `fallback`; "变化程度必须为 0 到 1。" unless finite within 0..1.
Result<double> check_change_degree(std::optional<double> degree, double fallback);
// 100..1000 in steps of 100, else "提示词长度必须是 100 到 1000 之间、每 100 字一档的值。".
Status check_target_length(std::uint64_t length);

// {description, styleHint, targetLength[, temperature]} in key order.
json::Value hosted_prompt_body(const std::string& description, const std::string& style_hint, std::uint64_t length,
                               std::optional<double> temperature);
// The gateway's {prompt, negative} as the interface's WrittenPrompt;
// "{label}响应解析失败。" when unreadable, "云端提示词服务返回为空。" when blank.
Result<WrittenPrompt> read_hosted_prompt(std::string_view body);

// The chat-completions request of the configured route.
json::Value configured_prompt_body(const config::ApiCredential& brain, const std::string& description,
                                   const std::string& style_hint, std::uint64_t length, double degree);
// "{base trimmed, trailing '/' removed}/chat/completions".
std::string configured_prompt_url(std::string_view base_url);
// The chat reply's first answer read as {prompt, negative}, with the refusal
// check and the default negative prompt.
Result<WrittenPrompt> read_configured_prompt(std::string_view body, const config::ApiCredential& brain);
// Both subject and inability phrases present (ASCII letters compared without case).
bool is_refusal(std::string_view prompt);

// The inlined images of a multimodal request: 1..9 image data URLs whose
// decoded sizes add up to at most 8 MiB.
Status check_prompt_images(const std::vector<std::string>& images);
json::Value multimodal_prompt_body(const std::string& description, const std::string& style_hint,
                                   std::uint64_t length, const std::vector<std::string>& images,
                                   std::optional<double> temperature);
Result<MultimodalPrompt> read_multimodal_prompt(std::string_view body);

}  // namespace lumidra::assistant
