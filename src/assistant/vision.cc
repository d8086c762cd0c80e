/*
 * Prepares the image and learning requests and turns the replies, good or bad, into results or
 * messages for the user. A caller resolves each image source first, then passes the resulting
 * strings to describe_body or learning_body; nothing here sends a request. Successful bodies go
 * through the read functions, and failed statuses through the status message functions, where a
 * billing text takes precedence over the HTTP status.
 */
#include "assistant/vision.h"

#include "common/whitespace.h"
#include "gateway/http.h"
#include "gateway/text_service.h"

namespace lumidra::assistant {

const json::Table<LearningAnalysis>& json_table(const LearningAnalysis*) {
  static const json::Table<LearningAnalysis> table("LearningAnalysis", {
      json::field<&LearningAnalysis::reverse_prompt>("reversePrompt").required(),
      json::field<&LearningAnalysis::summary>("summary").required(),
      json::field<&LearningAnalysis::additions>("additions").required(),
      json::field<&LearningAnalysis::removals>("removals").required(),
      json::field<&LearningAnalysis::notes>("notes").required(),
      json::field<&LearningAnalysis::suggestions>("suggestions").required(),
  });
  return table;
}

namespace {

// Stands in for the parser's own message, so every undecodable reply reads the same to the user.
constexpr const char* kDecodeError = "error decoding response body";

struct CloudVisionResponse {
  std::string analysis;
};
const json::Table<CloudVisionResponse>& json_table(const CloudVisionResponse*) {
  static const json::Table<CloudVisionResponse> table(
      "CloudVisionResponse", {json::field<&CloudVisionResponse::analysis>("analysis").required()});
  return table;
}

// Only summary is marked required. The other two keep their empty defaults when the reply leaves
// them out.
struct CloudLearningResponse {
  std::string summary;
  std::vector<std::string> suggestions;
  std::string notes;
};
const json::Table<CloudLearningResponse>& json_table(const CloudLearningResponse*) {
  static const json::Table<CloudLearningResponse> table("CloudLearningResponse", {
      json::field<&CloudLearningResponse::summary>("summary").required(),
      json::field<&CloudLearningResponse::suggestions>("suggestions"),
      json::field<&CloudLearningResponse::notes>("notes"),
  });
  return table;
}

// The billing code's text, if the capped error body carries one.
std::optional<std::string> billing_text(std::string_view error_body) {
  // An error body that is not JSON becomes a default Value, so billing_error_text is asked in
  // either case and the caller needs no separate parse failure path.
  auto parsed = json::parse_bytes(error_body);
  return gateway::billing_error_text(parsed.ok() ? *parsed : json::Value());
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Result<std::string> resolve_image_source(const std::string& source, const ImageToDataUrl& to_data_url) {
  if (starts_with(source, "http://") || starts_with(source, "https://") || starts_with(source, "data:")) return source;
  return to_data_url(source);
}

// {"a", "b"} gives "a\nb" and an empty list gives "". split_rule_lines restores the list only if
// the rules are trimmed, not blank and free of line breaks; a rule with a break inside comes back
// as two.
std::string join_rules(const std::vector<std::string>& rules) {
  std::string out;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) out += '\n';
    out += rules[i];
  }
  return out;
}

json::Value describe_body(std::string image) { return json::Value::object({{"image", std::string_view(image)}}); }

Result<std::string> read_description(std::string_view body) {
  auto reply = json::read_bytes<CloudVisionResponse>(body);
  if (!reply.ok()) return make_error(std::string("解析云端识图响应失败：") + kDecodeError);
  // Whitespace alone counts as empty, but text that passes is returned with its outer whitespace
  // intact.
  if (is_blank(reply->analysis)) return make_error("云端识图服务返回为空。");
  return std::move(reply->analysis);
}

std::string describe_status_message(int status, std::string_view error_body) {
  if (auto text = billing_text(error_body)) return *text;
  return "云端识图服务返回 HTTP " + gateway::status_text(status) + "。请稍后重试或联系管理员。";
}

// Looks at the count alone, so it can run before any image is read or converted; 1 to 4 sources
// pass.
Status check_learning_images(const std::vector<std::string>& sources) {
  if (sources.empty()) return make_error("学习案例没有可分析的图片。");
  if (sources.size() > kMaxLearningImages) return make_error("深度学习最多支持 4 张图片。");
  return ok_status();
}

// Uses `images`, not request.image_sources: the caller passes the resolved addresses or data URLs,
// in the order they are to be sent. The image limit is not tested again here.
json::Value learning_body(const LearningRequest& request, std::vector<std::string> images) {
  json::Value list = json::Value::array();
  for (auto& image : images) list.push_back(std::string_view(image));
  return json::Value::object({{"brief", std::string_view(request.brief)},
                              {"images", std::move(list)},
                              {"prompt", std::string_view(request.prompt)},
                              {"standardName", std::string_view(request.standard_name)},
                              {"standardRules", std::string_view(join_rules(request.standard_rules))}});
}

Result<LearningAnalysis> read_learning(std::string_view body) {
  auto reply = json::read_bytes<CloudLearningResponse>(body);
  if (!reply.ok()) return make_error(std::string("解析深度学习响应失败：") + kDecodeError);
  if (is_blank(reply->summary)) return make_error("深度学习服务返回为空。");
  // The service reply has no counterpart for reverse_prompt, additions and removals, so these stay
  // empty in the result.
  LearningAnalysis out;
  out.summary = std::move(reply->summary);
  out.notes = std::move(reply->notes);
  out.suggestions = std::move(reply->suggestions);
  return out;
}

std::string learning_status_message(int status, std::string_view error_body) {
  if (auto text = billing_text(error_body)) return *text;
  return "深度学习服务返回 HTTP " + gateway::status_text(status) + "，请稍后重试或联系管理员。";
}

}  // namespace lumidra::assistant
