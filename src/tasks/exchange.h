#pragma once
// The gateway exchanges of the task commands: the host check and credential
// every request starts with, one POST of a JSON body, and the hosted GET.
// This is the one place the task commands reach the network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/app_config.h"
#include "gateway/http.h"
#include "tasks/services.h"

namespace lumidra::tasks {

// check_gateway_host, then the stored access credential
// (gateway::kMissingCredentialMessage when none is stored).
Result<std::string> checked_credential(const TaskServices& services, const config::AppConfig& config);

struct JsonPost {
  std::string url;
  std::string token;
  std::string body;                            // compact JSON
  std::optional<std::string> idempotency_key;  // "Idempotency-Key", sent as given
  std::uint64_t timeout_s = 30;
  std::string_view send_failure;               // "{send_failure}{error chain}"
};

// One POST, no retry and no second route; the reply whatever its status.
Result<gateway::Response> post_json_once(const TaskServices& services, const JsonPost& post);

// hosted_get with a client of `timeout_s`; "{send_failure}{error chain}" when
// no reply came.
Result<gateway::Response> hosted_get_reply(const TaskServices& services, const std::string& url,
                                           const std::string& token, std::uint64_t timeout_s,
                                           std::string_view send_failure);

}  // namespace lumidra::tasks
