/*
 * Sends an authenticated GET with a second attempt after a passing failure, and turns replies and
 * errors into short texts. Each attempt gets a newly built request whose body policy wraps the
 * caller's, so a reply about to be dropped is not read. The caller receives a reply outside the
 * retry statuses, a request that could not be built, or whatever the last attempt gave.
 */
#include "gateway/hosted.h"

#include <chrono>

#include "common/utf8.h"
#include "lib/async.h"

namespace lumidra::gateway {

std::optional<std::string> stored_access_token(config::SecretStore* store) {
  if (!store) return std::nullopt;
  auto secret = config::read_stored_secret(*store, config::kAccessTokenKind);
  if (!secret.ok()) return std::nullopt;
  return secret.value();
}

namespace {
bool is_retry_status(int s) { return s == 429 || s == 502 || s == 503 || s == 504; }
}  // namespace

lib::Async<SendResult> hosted_get_async(const HttpClient& client, std::string url, std::string token,
                                        BodyPolicy policy) {
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == HOSTED_GET_MAX_ATTEMPTS;
    Request req = make_request("GET", url);
    add_header(req, "Authorization", "Bearer " + token, true);
    if (req.build_error) co_return co_await client.send_async(req);  // fails at once, nothing is sent
    // Runs on the headers alone, before the body is read. A 503 on attempt 1 is discarded, while a
    // 503 on attempt 2 goes to the caller's policy, so its error body can still be read.
    req.body_policy = [policy, last](const ResponseHead& head) {
      if (!last && is_retry_status(head.status)) return BodyPlan::discard();
      return policy ? policy(head) : BodyPlan::buffer();
    };
    SendResult result = co_await send_with_direct_fallback_async(client, req, 15);
    if (last) co_return result;
    if (result.ok() && !is_retry_status(result.response().status)) co_return result;
    // A request that cannot be built would fail the same way again.
    if (!result.ok() && result.error().kind == HttpError::Kind::kBuilder) co_return result;
    co_await lib::sleep_for(std::chrono::milliseconds(300));
  }
}

SendResult hosted_get(const HttpClient& client, std::string_view url, std::string_view token, BodyPolicy policy) {
  return lib::run_here(hosted_get_async(client, std::string(url), std::string(token), std::move(policy)));
}

std::string retry_after_suffix(const ResponseHead& head) {
  auto value = head.header("Retry-After");
  if (!value) return "";
  for (unsigned char c : *value)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return "";
  for (char c : *value)
    if (c < '0' || c > '9') return "";
  return " retry-after=" + *value;
}

std::string truncate_for_message(std::string_view text) {
  std::string_view head = utf8_prefix_chars(text, 240);
  // An equal size means nothing was cut; otherwise the result is 240 characters plus the
  // three-byte ellipsis.
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\xE2\x80\xA6";
}

std::string error_chain_text(const HttpError& error) {
  std::string out = error.text();
  for (const auto& cause : error.causes) out += " -> " + cause;
  return out;
}

std::optional<std::string> read_response_text(const Response& response) {
  if (response.body_state != BodyState::kComplete) return std::nullopt;
  return utf8_lossy(response.body);
}

BodyPolicy success_body_only() {
  return [](const ResponseHead& head) {
    return head.status >= 200 && head.status <= 299 ? BodyPlan::buffer() : BodyPlan::discard();
  };
}

}  // namespace lumidra::gateway
