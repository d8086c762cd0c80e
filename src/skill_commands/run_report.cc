/*
 * Decides whether a run report may be sent, by listing the keys that are allowed, not those that
 * are forbidden. A new field is therefore refused until it is added to the arrays here. The check
 * covers the payload size, the key names of the report and its steps, and the contents of taskIds.
 */
#include <algorithm>
#include <array>

#include "common/uuid.h"
#include "gateway/text_service.h"
#include "skill_commands/skill_commands.h"

namespace lumidra::skill_commands {

namespace {

constexpr std::array<std::string_view, 10> kReportKeys{"id",      "projectId",  "skillId",  "skillVersion",
                                                       "status",  "startedAt",  "finishedAt", "revision",
                                                       "artifactCount", "steps"};
constexpr std::array<std::string_view, 9> kStepKeys{"id",    "type",  "title",         "status",   "taskId",
                                                    "taskIds", "model", "artifactCount", "errorCode"};

// Looks at one level only and does not descend into values. An empty object passes, because no key
// is outside the list; anything but an object fails.
template <std::size_t N>
bool keys_within(const json::Value& object, const std::array<std::string_view, N>& allowed) {
  if (!object.is_object()) return false;
  return std::all_of(object.members().begin(), object.members().end(), [&](const json::Member& m) {
    return std::find(allowed.begin(), allowed.end(), m.key()) != allowed.end();
  });
}

}  // namespace

Status check_skill_run_report(const json::Value& payload) {
  LUMIDRA_CHECK(gateway::check_payload_size(payload));
  if (!keys_within(payload, kReportKeys)) return make_error("运行上报包含不支持的字段，已阻止发送。");
  const json::Value* steps = payload.find("steps");
  // The list is required but may be empty, and 100 steps is the most it may hold.
  if (steps == nullptr || !steps->is_array() || steps->size() > 100) return make_error("运行步骤列表无效。");
  for (const json::Value& step : steps->items()) {
    if (!keys_within(step, kStepKeys)) {
      return make_error("运行步骤只能上报状态与任务标识，不能包含提示词或本地路径。");
    }
  }
  // A second pass, so an unsupported key in a later step is reported ahead of a bad task id in an
  // earlier one.
  for (const json::Value& step : steps->items()) {
    const json::Value* ids = step.find("taskIds");
    if (ids == nullptr) continue;
    // The field is optional and may be an empty array. One to four entries must each parse as a
    // UUID; five fail before an entry is looked at.
    bool valid = ids->is_array() && ids->size() <= 4;
    for (const json::Value& id : valid ? ids->items() : std::span<const json::Value>()) {
      valid = valid && id.is_string() && Uuid::parse(id.as_string()).has_value();
    }
    if (!valid) return make_error("运行任务标识列表无效。");
  }
  return {};
}

}  // namespace lumidra::skill_commands
