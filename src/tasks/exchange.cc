#include "tasks/exchange.h"

#include "gateway/host_check.h"
#include "gateway/hosted.h"

namespace lumidra::tasks {

Result<std::string> checked_credential(const TaskServices& services, const config::AppConfig& config) {
  LUMIDRA_CHECK(gateway::check_gateway_host(config, services.gateway.net));
  auto token = gateway::stored_access_token(services.gateway.secrets);
  if (!token) return make_error(std::string(gateway::kMissingCredentialMessage));
  return *token;
}

Result<gateway::Response> post_json_once(const TaskServices& services, const JsonPost& post) {
  LUMIDRA_TRY(gateway::HttpClient client, gateway::build_http_client(post.timeout_s, services.gateway.net));
  gateway::Request request = gateway::make_request("POST", post.url);
  gateway::add_header(request, "Authorization", "Bearer " + post.token, true);
  if (post.idempotency_key) gateway::add_header(request, "Idempotency-Key", *post.idempotency_key);
  gateway::add_header(request, "Content-Type", "application/json");
  request.body = post.body;
  gateway::SendResult sent = client.send(request);
  if (!sent.ok()) return make_error(std::string(post.send_failure) + gateway::error_chain_text(sent.error()));
  return std::move(sent.response());
}

Result<gateway::Response> hosted_get_reply(const TaskServices& services, const std::string& url,
                                           const std::string& token, std::uint64_t timeout_s,
                                           std::string_view send_failure) {
  LUMIDRA_TRY(gateway::HttpClient client, gateway::build_http_client(timeout_s, services.gateway.net));
  gateway::SendResult sent = gateway::hosted_get(client, url, token);
  if (!sent.ok()) return make_error(std::string(send_failure) + gateway::error_chain_text(sent.error()));
  return std::move(sent.response());
}

}  // namespace lumidra::tasks
