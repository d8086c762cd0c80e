#include "assistant/prompt_writer.h"

#include <cmath>

#include "common/whitespace.h"
#include "media/preflight.h"

namespace lumidra::assistant {

const json::Table<WrittenPrompt>& json_table(const WrittenPrompt*) {
  static const json::Table<WrittenPrompt> table("WrittenPrompt", {
      json::field<&WrittenPrompt::prompt>("prompt").required(),
      json::field<&WrittenPrompt::negative>("negative").required(),
      json::field<&WrittenPrompt::model>("model").required(),
      json::field<&WrittenPrompt::cost_hint>("costHint").required(),
  });
  return table;
}

const json::Table<MultimodalPrompt>& json_table(const MultimodalPrompt*) {
  static const json::Table<MultimodalPrompt> table("MultimodalPrompt", {
      json::field<&MultimodalPrompt::negative>("negative"),
      json::field<&MultimodalPrompt::prompt>("prompt").required(),
  });
  return table;
}

namespace {

struct CloudBrainResponse {
  std::string prompt;
  std::string negative;
};
const json::Table<CloudBrainResponse>& json_table(const CloudBrainResponse*) {
  static const json::Table<CloudBrainResponse> table("CloudBrainResponse", {
      json::field<&CloudBrainResponse::prompt>("prompt").required(),
      json::field<&CloudBrainResponse::negative>("negative").required(),
  });
  return table;
}

struct ChatMessage {
  std::string content;
};
const json::Table<ChatMessage>& json_table(const ChatMessage*) {
  static const json::Table<ChatMessage> table("Message", {json::field<&ChatMessage::content>("content").required()});
  return table;
}
struct ChatChoice {
  ChatMessage message;
};
const json::Table<ChatChoice>& json_table(const ChatChoice*) {
  static const json::Table<ChatChoice> table("Choice", {json::field<&ChatChoice::message>("message").required()});
  return table;
}
struct ChatResponse {
  std::vector<ChatChoice> choices;
};
const json::Table<ChatResponse>& json_table(const ChatResponse*) {
  static const json::Table<ChatResponse> table("ChatResponse",
                                               {json::field<&ChatResponse::choices>("choices").required()});
  return table;
}

std::string system_prompt(std::uint64_t length) {
  return "你是专业的 AI 图像提示词工程师。约束优先级：用户规范（规范规则/规范图）最高，其次用户需求，再次普通参考图，"
         "程序默认要求最低。不得为变化而违反规范。仅帮写使用、不发送生图的图片不得在输出中以编号引用，只吸收其风格与规范要求。"
         "请只返回 JSON，格式为 {\"prompt\":\"...\",\"negative\":\"...\"}。prompt 必须使用简体中文，以自然、清晰、可直接编辑的"
         "中文描述主体、风格、构图、光效、色彩与画面质量；不要夹杂英文提示词。prompt 长度控制在约 " +
         std::to_string(length) + " 字，可在不损失关键信息的前提下上下浮动约 10%。negative 也使用简体中文。";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<double> check_change_degree(std::optional<double> degree, double fallback) {
  const double d = degree.value_or(fallback);
  if (!std::isfinite(d) || d < 0.0 || d > 1.0) return make_error("变化程度必须为 0 到 1。");
  return d;
}

Status check_target_length(std::uint64_t length) {
  if (length < 100 || length > 1000 || length % 100 != 0)
    return make_error("提示词长度必须是 100 到 1000 之间、每 100 字一档的值。");
  return ok_status();
}

json::Value hosted_prompt_body(const std::string& description, const std::string& style_hint, std::uint64_t length,
                               std::optional<double> temperature) {
  json::Value body = json::Value::object({{"description", description}, {"styleHint", style_hint}, {"targetLength", length}});
  if (temperature) body.set("temperature", *temperature);
  return body;
}

Result<WrittenPrompt> read_hosted_prompt(std::string_view body) {
  auto reply = json::read_bytes<CloudBrainResponse>(body);
  if (!reply.ok()) return make_error(std::string(kPromptLabel) + "响应解析失败。");
  if (is_blank(reply->prompt)) return make_error("云端提示词服务返回为空。");
  return WrittenPrompt{std::move(reply->prompt), std::move(reply->negative), "平台托管", "内测期间由平台统一结算。"};
}

json::Value configured_prompt_body(const config::ApiCredential& brain, const std::string& description,
                                   const std::string& style_hint, std::uint64_t length, double degree) {
  json::Value messages = json::Value::array();
  messages.push_back(json::Value::object({{"content", system_prompt(length)}, {"role", "system"}}));
  messages.push_back(
      json::Value::object({{"content", "需求：" + description + "\n风格要点：" + style_hint}, {"role", "user"}}));
  return json::Value::object({{"max_tokens", 1200},
                              {"messages", std::move(messages)},
                              {"model", brain.model},
                              {"response_format", json::Value::object({{"type", "json_object"}})},
                              {"temperature", degree}});
}

std::string configured_prompt_url(std::string_view base_url) {
  std::string_view base = trim(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/chat/completions";
}

bool is_refusal(std::string_view prompt) {
  const std::string lower = ascii_lower(prompt);
  auto any = [&lower](std::initializer_list<std::string_view> phrases) {
    for (auto p : phrases)
      if (lower.find(p) != std::string::npos) return true;
    return false;
  };
  return any({"语言模型", "language model"}) &&
         any({"无法生成", "不能生成", "无法创建", "cannot generate", "can't generate"});
}

Result<WrittenPrompt> read_configured_prompt(std::string_view body, const config::ApiCredential& brain) {
  auto reply = json::read_bytes<ChatResponse>(body);
  if (!reply.ok()) return make_error("解析大脑响应失败：" + reply.message());
  std::string_view content = reply->choices.empty() ? std::string_view() : trim(reply->choices.front().message.content);
  auto answer = json::parse_text(content);
  if (!answer.ok()) return make_error("大脑未返回有效 JSON：" + answer.message());
  auto text_member = [&](std::string_view key) -> const json::Value* {
    const json::Value* v = answer->is_object() ? answer->find(key) : nullptr;
    return v && v->is_string() ? v : nullptr;
  };
  const json::Value* prompt_value = text_member("prompt");
  std::string prompt(trim(prompt_value ? prompt_value->as_string() : std::string_view()));
  if (prompt.empty()) return make_error("大脑返回的提示词为空。");
  if (is_refusal(prompt))
    return make_error(
        "智能提示词服务返回了聊天模型拒答，未将该内容发送给生图模型。请在设置中检查 DeepSeek 的服务地址、模型和权限。");
  const json::Value* negative_value = text_member("negative");
  std::string negative(trim(negative_value ? negative_value->as_string() : kDefaultNegativePrompt));
  return WrittenPrompt{std::move(prompt), std::move(negative), brain.model, "费用以服务商账单为准。"};
}

Status check_prompt_images(const std::vector<std::string>& images) {
  LUMIDRA_CHECK(media::check_multimodal_reference_count(images.size()));
  for (const auto& image : images)
    if (image.size() < 11 || image.compare(0, 11, "data:image/") != 0) return make_error("参考图必须是图片 data URL。");
  std::uint64_t total = 0;
  for (const auto& image : images) {
    auto size = media::data_url_decoded_size(image);
    if (!size) return make_error("参考图数据格式无法计量。");
    total += *size;
  }
  if (total > kMaxPromptImagesDecodedBytes)
    return make_error("参考图数量符合，但解码后总大小超过本次提示词上限（8 MiB）。请移除或替换较大图片、降低分辨率后重试。");
  return ok_status();
}

json::Value multimodal_prompt_body(const std::string& description, const std::string& style_hint,
                                   std::uint64_t length, const std::vector<std::string>& images,
                                   std::optional<double> temperature) {
  json::Value refs = json::Value::array();
  for (const auto& image : images) refs.push_back(image);
  json::Value body = json::Value::object({{"description", description},
                                          {"referenceImages", std::move(refs)},
                                          {"styleHint", style_hint},
                                          {"targetLength", length}});
  if (temperature) body.set("temperature", *temperature);
  return body;
}

Result<MultimodalPrompt> read_multimodal_prompt(std::string_view body) {
  auto reply = json::read_bytes<MultimodalPrompt>(body);
  if (!reply.ok()) return make_error(std::string(kMultimodalLabel) + "响应解析失败。");
  if (is_blank(reply->prompt)) return make_error("云端多模态提示词服务返回为空。");
  return std::move(reply).value();
}

}  // namespace lumidra::assistant
