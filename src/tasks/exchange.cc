/*
 * Every exchange here runs in the same order: a credential is obtained, a client is built with its
 * own time limit, one request is sent, and the reply is handed back. Failures on the way become
 * error texts, but a reply of any HTTP status counts as success here, so callers must still judge
 * the status themselves. The coroutines keep references to their arguments across waits, so those
 * arguments must live until the coroutine ends.
 */
#include "tasks/exchange.h"

#include "gateway/host_check.h"
#include "gateway/hosted.h"

namespace lumidra::tasks {

lib::Async<Result<std::string>> checked_credential(const TaskServices& services, const config::AppConfig& config) {
  auto check = gateway::check_gateway_host_async(config.backend_url, services.gateway.net);
  // The host check comes first: a refused backend_url ends the call before the stored token is
  // read.
  LUMIDRA_CO_CHECK(co_await std::move(check));
  auto token = gateway::stored_access_token(services.gateway.secrets);
  if (!token) co_return make_error(std::string(gateway::kMissingCredentialMessage));
  co_return *token;
}

lib::Async<Result<gateway::Response>> post_json_once(const TaskServices& services, const JsonPost& post) {
  LUMIDRA_CO_TRY(gateway::HttpClient client, gateway::build_http_client(post.timeout_s, services.gateway.net));
  gateway::Request request = gateway::make_request("POST", post.url);
  gateway::add_header(request, "Authorization", "Bearer " + post.token, true);
  // An empty optional sends no header at all, which suits posts that need no key.
  if (post.idempotency_key) gateway::add_header(request, "Idempotency-Key", *post.idempotency_key);
  gateway::add_header(request, "Content-Type", "application/json");
  request.body = post.body;
  gateway::SendResult sent = co_await client.send_async(request);
  // Reached only when no reply came; a 500 reply is ok() here and is returned below.
  if (!sent.ok()) co_return make_error(std::string(post.send_failure) + gateway::error_chain_text(sent.error()));
  co_return std::move(sent.response());
}

lib::Async<Result<gateway::Response>> hosted_get_reply(const TaskServices& services, const std::string& url,
                                                       const std::string& token, std::uint64_t timeout_s,
                                                       std::string_view send_failure) {
  LUMIDRA_CO_TRY(gateway::HttpClient client, gateway::build_http_client(timeout_s, services.gateway.net));
  // No redirect or status handling is added at this level; the reply is passed on as received.
  auto get = gateway::hosted_get_async(client, url, token);
  gateway::SendResult sent = co_await std::move(get);
  if (!sent.ok()) co_return make_error(std::string(send_failure) + gateway::error_chain_text(sent.error()));
  co_return std::move(sent.response());
}

}  // namespace lumidra::tasks
