/*
 * Builds the request bodies for rewriting or summarising a rule list and reads the replies. Rules
 * travel as one newline-joined text, made by join_rules and cut back into a list by
 * split_rule_lines. A reply that parses but holds only blank text is an error of its own, apart
 * from a parse failure.
 */
#include "assistant/standards.h"

#include "assistant/vision.h"
#include "common/whitespace.h"
#include "json/record.h"

namespace lumidra::assistant {
namespace {

struct ModifyResponse {
  std::string standards;
};
// The pointer is never read; its type alone selects the overload. The table is built on the first
// call and shared afterwards.
const json::Table<ModifyResponse>& json_table(const ModifyResponse*) {
  static const json::Table<ModifyResponse> table("Response",
                                                 {json::field<&ModifyResponse::standards>("standards").required()});
  return table;
}

struct SummaryResponse {
  std::string summary;
};
const json::Table<SummaryResponse>& json_table(const SummaryResponse*) {
  static const json::Table<SummaryResponse> table("Response",
                                                  {json::field<&SummaryResponse::summary>("summary").required()});
  return table;
}

}  // namespace

std::vector<std::string> split_rule_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // i runs up to text.size() so that a last line without a break is still taken. For "A\r\nB", i =
  // 1 yields "A", the LF at 2 is skipped, start becomes 3, and i = 4 yields "B".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    std::string_view piece = trim(text.substr(start, i - start));
    if (!piece.empty()) lines.emplace_back(piece);
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

Result<json::Value> modify_body(const std::vector<std::string>& current_rules, std::string_view instruction) {
  std::string_view trimmed = trim(instruction);
  if (trimmed.empty()) return make_error("请先填写修改指令。");
  return json::Value::object({{"instruction", trimmed}, {"standards", std::string_view(join_rules(current_rules))}});
}

json::Value summary_body(const std::vector<std::string>& rules) {
  // Unlike modify_body this refuses nothing: an empty rule list gives an empty `standards`.
  return json::Value::object({{"focus", ""}, {"standards", std::string_view(join_rules(rules))}});
}

Result<std::vector<std::string>> read_modified_rules(std::string_view body) {
  auto reply = json::read_bytes<ModifyResponse>(body);
  if (!reply.ok()) return make_error(std::string(kModifyLabel) + "响应解析失败。");
  auto lines = split_rule_lines(reply->standards);
  if (lines.empty()) return make_error("云端规范修改服务返回为空。");
  return lines;
}

Result<std::string> read_summary(std::string_view body) {
  auto reply = json::read_bytes<SummaryResponse>(body);
  if (!reply.ok()) return make_error(std::string(kSummaryLabel) + "响应解析失败。");
  std::string_view summary = trim(reply->summary);
  if (summary.empty()) return make_error("云端规范简介服务返回为空。");
  // summary is a view into reply, which dies on return, so the text is copied out.
  return std::string(summary);
}

}  // namespace lumidra::assistant
