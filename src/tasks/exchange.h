#pragma once
// The gateway exchanges of the task commands: the host check and credential
// every request starts with, one POST of a JSON body, and the hosted GET.
// This is the one place the task commands reach the gateway's API; each wait
// is a coroutine that holds no thread (lib/async.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/app_config.h"
#include "gateway/http.h"
#include "lib/async.h"
#include "tasks/services.h"

namespace lumidra::tasks {

// check_gateway_host, then the stored access credential
// (gateway::kMissingCredentialMessage when none is stored).
lib::Async<Result<std::string>> checked_credential(const TaskServices& services, const config::AppConfig& config);

struct JsonPost {
  std::string url;
  std::string token;
  std::string body;                            // compact JSON
  std::optional<std::string> idempotency_key;  // "Idempotency-Key", sent as given
  std::uint64_t timeout_s = 30;
  std::string_view send_failure;               // "{send_failure}{error chain}"
};

// One POST, no retry and no second route; the reply whatever its status.
lib::Async<Result<gateway::Response>> post_json_once(const TaskServices& services, const JsonPost& post);

// hosted_get with a client of `timeout_s`; "{send_failure}{error chain}" when
// no reply came.
lib::Async<Result<gateway::Response>> hosted_get_reply(const TaskServices& services, const std::string& url,
                                                       const std::string& token, std::uint64_t timeout_s,
                                                       std::string_view send_failure);

// Runs blocking file work on the blocking pool; work that threw gives
// `failure` followed by its description.
template <class F>
lib::Async<std::invoke_result_t<F&>> on_blocking_pool(F fn, std::string_view failure) {
  auto op = lib::offload(std::move(fn));
  auto out = co_await std::move(op);
  if (out.ok()) co_return std::move(*out.value);
  co_return make_error(std::string(failure) + out.failure);
}

}  // namespace lumidra::tasks
