#pragma once
// The task reads: one task, the task list, and the lookup of submissions
// whose reply was lost.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/app_config.h"
#include "lib/async.h"
#include "tasks/records.h"
#include "tasks/services.h"

namespace lumidra::tasks {

inline constexpr std::size_t kMaxLookupKeys = 50;

// The trimmed id as one path segment: every byte but ASCII letters, digits,
// "-", "_", "~" and "." percent-encoded, so no id can name another endpoint.
// "." and ".." are refused ("查询任务状态失败：任务编号无效。"): the address parser takes
// them for dot segments even when percent-encoded.
Result<std::string> task_id_segment(std::string_view task_id);

// The network steps wait without a thread; the plain forms run them on the
// calling thread.
lib::Async<Result<TaskDetail>> get_task_async(const TaskServices& services, const config::AppConfig& config,
                                              std::string_view task_id);
lib::Async<Result<std::vector<TaskSummary>>> list_tasks_async(const TaskServices& services,
                                                              const config::AppConfig& config);
Result<TaskDetail> get_task(const TaskServices& services, const config::AppConfig& config, std::string_view task_id);
Result<std::vector<TaskSummary>> list_tasks(const TaskServices& services, const config::AppConfig& config);

// 1 to 50 keys, each a version-4 UUID, checked before anything is sent.
Status check_lookup_keys(const std::vector<std::string>& keys);
// {"keys":[...]} with the keys as received.
std::string lookup_body(const std::vector<std::string>& keys);
lib::Async<Result<std::vector<TaskDetail>>> lookup_tasks_async(const TaskServices& services,
                                                               const config::AppConfig& config,
                                                               const std::vector<std::string>& keys);
Result<std::vector<TaskDetail>> lookup_tasks(const TaskServices& services, const config::AppConfig& config,
                                             const std::vector<std::string>& keys);

}  // namespace lumidra::tasks
