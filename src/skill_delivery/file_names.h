#pragma once
// The rule for every file or folder name made from interface text (delivered
// files, delivery sub-folders and labels, package files), and the per-item
// result a delivery replies with and records in its manifest.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/value.h"

namespace lumidra::skill_delivery {

inline constexpr std::string_view kUnsafeNameMessage = "文件名包含保留名称或不安全字符。";

// The name unchanged, or kUnsafeNameMessage: empty or over 150 characters, a
// leading ".", a trailing "." or space, a reserved device name (delivery
// folders are often shared with Windows machines), a control character, or
// one of " < > : / \ | ? *.
Result<std::string> check_file_name(std::string_view name);

// Unicode simple lower case (for comparing names as a case-insensitive file
// system would).
std::string unicode_lowercase(std::string_view text);

struct DeliveryItemResult {
  std::string id, name, path, status;  // status: "saved" or "failed"
  std::optional<std::string> error;
};

// {"error"?, "id", "name", "path", "status"}; `error` only when set.
json::Value to_json(const DeliveryItemResult& result);

}  // namespace lumidra::skill_delivery
