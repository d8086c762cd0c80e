#pragma once
// Reference description and learning analysis: images given as addresses,
// data URLs or local files, sent to the gateway's vision and learning
// services. Plain pieces; the commands do the network work with them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/record.h"
#include "json/value.h"

namespace lumidra::assistant {

inline constexpr std::string_view kDescribePath = "/v1/vision/describe";
inline constexpr std::uint64_t kDescribeTimeoutS = 60;
inline constexpr std::string_view kLearningPath = "/v1/learning/analyze";
inline constexpr std::uint64_t kLearningTimeoutS = 120;
inline constexpr std::size_t kMaxLearningImages = 4;

// A local image as a JPEG data URL (the media subsystem's converter).
using ImageToDataUrl = std::function<Result<std::string>(const std::string& path)>;

// "http://…", "https://…" and "data:…" are sent as they are (exact,
// case-sensitive prefixes); anything else is a local path, converted. Blocking.
Result<std::string> resolve_image_source(const std::string& source, const ImageToDataUrl& to_data_url);

struct LearningAnalysis {
  std::string reverse_prompt;
  std::string summary;
  std::vector<std::string> additions;
  std::vector<std::string> removals;
  std::string notes;
  std::vector<std::string> suggestions;
};
const json::Table<LearningAnalysis>& json_table(const LearningAnalysis*);

struct LearningRequest {
  std::vector<std::string> image_sources;
  std::string brief;
  std::string prompt;
  std::vector<std::string> standard_rules;
  std::string standard_name;
};

// Rules joined with "\n" between them.
std::string join_rules(const std::vector<std::string>& rules);

json::Value describe_body(std::string image);
// The `analysis` text unchanged; "解析云端识图响应失败：{}" / "云端识图服务返回为空。".
Result<std::string> read_description(std::string_view body);
// The billing text of the error body, else "云端识图服务返回 HTTP {code reason}。请稍后重试或联系管理员。".
std::string describe_status_message(int status, std::string_view error_body);

// "学习案例没有可分析的图片。" / "深度学习最多支持 4 张图片。".
Status check_learning_images(const std::vector<std::string>& sources);
json::Value learning_body(const LearningRequest& request, std::vector<std::string> images);
Result<LearningAnalysis> read_learning(std::string_view body);
std::string learning_status_message(int status, std::string_view error_body);

}  // namespace lumidra::assistant
