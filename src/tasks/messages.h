#pragma once
// The texts the task commands build from a gateway reply. The interface
// decides retries by parsing them, so their form is fixed: the action, then
// "返回 HTTP ", the code with its standard reason phrase, for task reads and
// image submission the retry-after suffix, a full-width colon, and at most
// 240 characters of the body.

#include <string>
#include <string_view>

#include "common/result.h"
#include "gateway/http.h"
#include "json/record.h"

namespace lumidra::tasks {

enum class RetryAfter { kShown, kHidden };

// "{action}返回 HTTP {code} {reason}{suffix}：{body cut to 240 characters}".
std::string status_failure_message(std::string_view action, const gateway::Response& response, RetryAfter retry_after);

// The client's one-line description of a 2xx reply that was not the record:
// the transport's text when the body could not be read, else
// "error decoding response body".
std::string decode_failure_text(const gateway::Response& response);

bool is_success_status(int status);

// A reply read as record T: the status message for a status outside 200 to
// 299, "{decode_prefix}{decode_failure_text}" for a body that is not a T.
template <class T>
Result<T> read_success(const gateway::Response& response, std::string_view action, RetryAfter retry_after,
                       std::string_view decode_prefix) {
  if (!is_success_status(response.status)) return make_error(status_failure_message(action, response, retry_after));
  if (response.body_state == gateway::BodyState::kComplete) {
    auto record = json::read_bytes<T>(response.body);
    if (record.ok()) return std::move(record).value();
  }
  return make_error(std::string(decode_prefix) + decode_failure_text(response));
}

}  // namespace lumidra::tasks
