/*
 * Reads task state from the gateway. Each coroutine first obtains the token through
 * checked_credential, which also checks the host of backend_url, then makes one exchange and lets
 * read_success turn the reply into a record or a message. The single task and the list are GETs,
 * while the lookup POSTs its keys in the body. The plain forms drive the same coroutines through
 * lib::run_here, so both forms give the same results and texts.
 */
#include "tasks/query.h"

#include "common/whitespace.h"
#include "gateway/host_check.h"
#include "tasks/exchange.h"
#include "tasks/messages.h"
#include "tasks/submit.h"

namespace lumidra::tasks {

Result<std::string> task_id_segment(std::string_view task_id) {
  const std::string_view id = trim(task_id);
  // Tested after trimming, so " .. " is refused too. The test is needed because the loop below
  // lets dots through; longer ids such as "a.b" pass.
  if (id == "." || id == "..") return make_error("查询任务状态失败：任务编号无效。");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and index
  // outside kHex.
  for (unsigned char c : id) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~' || c == '.';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      // Each byte gives two hex digits, high half first: "/" is 0x2F, so 2 and 15 pick "2" and "F"
      // and "a/b" becomes "a%2Fb". A "%" becomes "%25", so an id that is already encoded gets
      // encoded again.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

lib::Async<Result<TaskDetail>> get_task_async(const TaskServices& services, const config::AppConfig& config,
                                              std::string_view task_id) {
  // The id is turned into an owned string before the first wait, so task_id is not read after it;
  // a refused id ends the call before any network work.
  LUMIDRA_CO_TRY(std::string segment, task_id_segment(task_id));
  LUMIDRA_CO_TRY(std::string token, co_await checked_credential(services, config));
  const std::string url = gateway::endpoint_url(config.backend_url, "/v1/tasks/") + segment;
  LUMIDRA_CO_TRY(gateway::Response response,
                 co_await hosted_get_reply(services, url, token, services.limits.query_timeout_s, "查询任务状态失败："));
  co_return read_success<TaskDetail>(response, "查询任务", RetryAfter::kShown, "解析任务详情响应失败：");
}

Result<TaskDetail> get_task(const TaskServices& services, const config::AppConfig& config, std::string_view task_id) {
  return lib::run_here(get_task_async(services, config, task_id));
}

lib::Async<Result<std::vector<TaskSummary>>> list_tasks_async(const TaskServices& services,
                                                              const config::AppConfig& config) {
  LUMIDRA_CO_TRY(std::string token, co_await checked_credential(services, config));
  const std::string url = gateway::endpoint_url(config.backend_url, "/v1/tasks");
  LUMIDRA_CO_TRY(gateway::Response response,
                 co_await hosted_get_reply(services, url, token, services.limits.query_timeout_s, "查询任务列表失败："));
  LUMIDRA_CO_TRY(TaskListResponse list, read_success<TaskListResponse>(response, "查询任务列表", RetryAfter::kShown,
                                                                      "解析任务列表响应失败："));
  // The move is needed because a member of a local is not moved implicitly; without it the whole
  // vector would be copied.
  co_return std::move(list.items);
}

Result<std::vector<TaskSummary>> list_tasks(const TaskServices& services, const config::AppConfig& config) {
  return lib::run_here(list_tasks_async(services, config));
}

Status check_lookup_keys(const std::vector<std::string>& keys) {
  // An empty list and one of 51 keys get the same text. The 50 in it is written out, so it must
  // change together with kMaxLookupKeys.
  if (keys.empty() || keys.size() > kMaxLookupKeys) return make_error("待确认任务查询每次最多 50 个键。");
  // Stops at the first key that fails and returns that key's error. Duplicates are not looked for.
  for (const auto& key : keys) LUMIDRA_CHECK(check_idempotency_key(key));
  return ok_status();
}

namespace {
struct LookupBody {
  std::vector<std::string> keys;
};
const json::Table<LookupBody>& json_table(const LookupBody*) {
  static const json::Table<LookupBody> table("LookupBody", {json::field<&LookupBody::keys>("keys")});
  return table;
}
}  // namespace

std::string lookup_body(const std::vector<std::string>& keys) { return json::write(LookupBody{keys}); }

lib::Async<Result<std::vector<TaskDetail>>> lookup_tasks_async(const TaskServices& services,
                                                               const config::AppConfig& config,
                                                               const std::vector<std::string>& keys) {
  // The keys are not tested in this coroutine; the count and form limits hold only if the caller
  // has run check_lookup_keys.
  LUMIDRA_CO_TRY(std::string token, co_await checked_credential(services, config));
  // Members are filled by position. The nullopt is the idempotency key, so this POST goes out
  // without that header.
  JsonPost post{gateway::endpoint_url(config.backend_url, "/v1/tasks/lookup"), std::move(token), lookup_body(keys),
                std::nullopt, services.limits.query_timeout_s, "查询待确认任务失败："};
  LUMIDRA_CO_TRY(gateway::Response response, co_await post_json_once(services, post));
  LUMIDRA_CO_TRY(LookupResponse found, read_success<LookupResponse>(response, "查询待确认任务", RetryAfter::kShown,
                                                                   "解析任务查找响应失败："));
  co_return std::move(found.items);
}

Result<std::vector<TaskDetail>> lookup_tasks(const TaskServices& services, const config::AppConfig& config,
                                             const std::vector<std::string>& keys) {
  return lib::run_here(lookup_tasks_async(services, config, keys));
}

}  // namespace lumidra::tasks
