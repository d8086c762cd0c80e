#pragma once
// The standards assistant: a standard's rule list rewritten on an
// instruction, or summarised, by the gateway's standards service.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/value.h"

namespace lumidra::assistant {

inline constexpr std::string_view kModifyPath = "/v1/standards/modify";
inline constexpr std::string_view kModifyLabel = "云端规范修改";
inline constexpr std::string_view kSummaryPath = "/v1/standards/summary";
inline constexpr std::string_view kSummaryLabel = "云端规范简介";
inline constexpr std::uint64_t kStandardsTimeoutS = 60;

// CR LF and lone CR become LF; lines trimmed; blank lines dropped.
std::vector<std::string> split_rule_lines(std::string_view text);

// {instruction (trimmed), standards}; "请先填写修改指令。" for a blank instruction.
Result<json::Value> modify_body(const std::vector<std::string>& current_rules, std::string_view instruction);
json::Value summary_body(const std::vector<std::string>& rules);

// The rule lines of the reply's `standards`; "云端规范修改响应解析失败。" / "云端规范修改服务返回为空。".
Result<std::vector<std::string>> read_modified_rules(std::string_view body);
// The reply's `summary` trimmed; "云端规范简介响应解析失败。" / "云端规范简介服务返回为空。".
Result<std::string> read_summary(std::string_view body);

}  // namespace lumidra::assistant
