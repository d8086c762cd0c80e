/*
 * Turns a gateway reply into the fixed texts that read_success in the header returns when a reply
 * is unusable.
 */
#include "tasks/messages.h"

#include "gateway/hosted.h"

namespace lumidra::tasks {

std::string status_failure_message(std::string_view action, const gateway::Response& response,
                                   RetryAfter retry_after) {
  std::string out(action);
  out += "返回 HTTP ";
  out += gateway::status_text(response.status);
  if (retry_after == RetryAfter::kShown) out += gateway::retry_after_suffix(response);
  out += "：";
  // An unreadable body counts as empty, so the text then ends at the colon, as in "查询任务返回 HTTP 502
  // Bad Gateway：".
  out += gateway::truncate_for_message(gateway::read_response_text(response).value_or(""));
  return out;
}

std::string decode_failure_text(const gateway::Response& response) {
  // A read error without a text of its own falls through to the general wording, so the result is
  // never empty.
  if (response.body_state == gateway::BodyState::kReadError && !response.body_error.empty())
    return response.body_error;
  return "error decoding response body";
}

bool is_success_status(int status) { return status >= 200 && status <= 299; }

}  // namespace lumidra::tasks
