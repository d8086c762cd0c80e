#include "assistant/commands.h"

#include <memory>

#include "assistant/prompt_writer.h"
#include "assistant/reply_stream.h"
#include "assistant/standards.h"
#include "common/uuid.h"
#include "common/whitespace.h"
#include "gateway/host_check.h"
#include "gateway/text_service.h"
#include "media/preflight.h"
#include "lib/async.h"

namespace lumidra::assistant {
namespace {

using gateway::BodyPlan;
using gateway::Request;
using gateway::ResponseHead;
using gateway::SendResult;
template <class T>
using Async = lib::Async<T>;

using Services = std::shared_ptr<const AssistantServices>;

bool is_success(int status) { return status >= 200 && status <= 299; }

// 2xx bodies whole, error bodies up to 16 KiB.
gateway::BodyPolicy whole_or_error_body() {
  return [](const ResponseHead& head) {
    return is_success(head.status) ? BodyPlan::buffer() : BodyPlan::buffer(gateway::kErrorBodyCap);
  };
}

// The capped error body, empty when it was longer or unreadable.
std::string_view error_body(const gateway::Response& response) {
  return response.body_state == gateway::BodyState::kComplete ? std::string_view(response.body) : std::string_view();
}

Result<std::string> access_token(const AssistantServices& s) {
  auto token = gateway::stored_access_token(s.gateway.secrets);
  if (!token) return make_error(std::string(gateway::kMissingCredentialMessage));
  return *token;
}

// One POST of the vision and learning services: bearer, a new idempotency
// key, sent once through the client's proxy settings. The url and body are
// the caller's, alive until the wait is over.
Async<Result<SendResult>> post_once(const AssistantServices& s, const std::string& url, const std::string& token,
                                    const json::Value& body, std::uint64_t timeout_s) {
  LUMIDRA_CO_TRY(gateway::HttpClient client, gateway::build_http_client(timeout_s, s.gateway.net));
  Request req = gateway::make_request("POST", url);
  gateway::add_header(req, "Authorization", "Bearer " + token, true);
  gateway::add_header(req, "Content-Type", "application/json");
  gateway::set_idempotency_header(req, new_uuid_v4_string());
  req.body = json::to_compact(body);
  req.body_policy = whole_or_error_body();
  co_return co_await client.send_async(req);
}

Async<Result<WrittenPrompt>> configured_prompt(const AssistantServices& s, const config::ApiCredential& brain,
                                               const std::string& description, const std::string& style_hint,
                                               std::uint64_t length, double degree) {
  Status host = co_await gateway::check_public_https_host_async(brain.base_url, s.gateway.net);
  if (!host.ok()) {
    if (host.message().find("relative URL without a base") != std::string::npos)
      co_return make_error("未配置大脑服务地址。");
    co_return host.error();
  }
  LUMIDRA_CO_TRY(gateway::HttpClient client, gateway::build_http_client(kConfiguredPromptTimeoutS, s.gateway.net));
  Request req = gateway::make_request("POST", configured_prompt_url(brain.base_url));
  gateway::add_header(req, "Authorization", "Bearer " + brain.api_key, true);
  gateway::add_header(req, "Content-Type", "application/json");
  req.body = json::to_compact(configured_prompt_body(brain, description, style_hint, length, degree));
  SendResult sent = co_await client.send_async(req);
  if (!sent.ok()) co_return make_error("大脑 API 请求失败：" + sent.error().text());
  const gateway::Response& response = sent.response();
  if (!is_success(response.status)) {
    std::string text = gateway::read_response_text(response).value_or("");
    co_return make_error("大脑 API 返回 HTTP " + gateway::status_text(response.status) + "：" +
                         gateway::truncate_for_message(text));
  }
  if (response.body_state != gateway::BodyState::kComplete)
    co_return make_error("解析大脑响应失败：error decoding response body");
  co_return read_configured_prompt(response.body, brain);
}

Async<Result<WrittenPrompt>> brain_write_prompt(const AssistantServices& s, const std::string& description,
                                                const std::string& style_hint, std::uint64_t length,
                                                std::optional<double> temperature) {
  LUMIDRA_CO_CHECK(check_target_length(length));
  const config::AppConfig config = gateway::gateway_config(*s.gateway.secrets);
  if (is_blank(config.backend_url) && is_blank(config.brain.api_key)) co_return make_error("请先配置大脑 API Key。");
  // generate_prompt: the change degree, then the route.
  LUMIDRA_CO_TRY(double degree, check_change_degree(temperature, kPromptDefaultDegree));
  if (!is_blank(config.backend_url)) {
    LUMIDRA_CO_TRY(std::string body,
                   co_await gateway::post_text_service_body_async(
                       s.gateway, config.backend_url, std::string(kPromptPath), std::string(kPromptLabel),
                       hosted_prompt_body(description, style_hint, length, temperature), kPromptTimeoutS));
    co_return read_hosted_prompt(body);
  }
  if (!is_blank(config.brain.api_key))
    co_return co_await configured_prompt(s, config.brain, description, style_hint, length, degree);
  co_return make_error("请先配置大脑 API Key。");
}

Async<Result<MultimodalPrompt>> multimodal_write_prompt(const AssistantServices& s, lib::CallContext& ctx,
                                                        const std::string& description, const std::string& style_hint,
                                                        std::uint64_t length, const std::vector<std::string>& paths,
                                                        std::optional<double> temperature) {
  LUMIDRA_CO_CHECK(check_change_degree(temperature, kMultimodalDefaultDegree));
  const config::AppConfig config = gateway::gateway_config(*s.gateway.secrets);
  LUMIDRA_CO_CHECK(media::check_multimodal_reference_count(paths.size()));
  LUMIDRA_CO_TRY(std::vector<std::string> images, co_await ctx.blocking_async([&]() -> Result<std::vector<std::string>> {
                   std::vector<std::string> urls;
                   for (const auto& path : paths) {
                     LUMIDRA_TRY(std::string url, s.image_to_data_url(path));
                     urls.push_back(std::move(url));
                   }
                   return urls;
                 }));
  if (is_blank(config.backend_url)) co_return make_error("未配置托管后端");
  LUMIDRA_CO_CHECK(co_await gateway::check_gateway_host_async(config.backend_url, s.gateway.net));
  LUMIDRA_CO_CHECK(check_change_degree(temperature, kMultimodalDefaultDegree));
  LUMIDRA_CO_CHECK(check_target_length(length));
  LUMIDRA_CO_CHECK(check_prompt_images(images));
  LUMIDRA_CO_TRY(std::string body,
                 co_await gateway::post_text_service_body_async(
                     s.gateway, config.backend_url, std::string(kMultimodalPath), std::string(kMultimodalLabel),
                     multimodal_prompt_body(description, style_hint, length, images, temperature), kMultimodalTimeoutS));
  co_return read_multimodal_prompt(body);
}

Async<Result<std::string>> describe_reference(const AssistantServices& s, lib::CallContext& ctx,
                                              const std::string& source) {
  const config::AppConfig config = gateway::gateway_config(*s.gateway.secrets);
  if (is_blank(config.backend_url)) co_return make_error("未配置托管后端");
  LUMIDRA_CO_CHECK(co_await gateway::check_public_https_host_async(config.backend_url, s.gateway.net));
  LUMIDRA_CO_TRY(std::string token, access_token(s));
  LUMIDRA_CO_TRY(std::string image,
                 co_await ctx.blocking_async([&] { return resolve_image_source(source, s.image_to_data_url); }));
  const std::string url = gateway::endpoint_url(config.backend_url, kDescribePath);
  const json::Value body = describe_body(std::move(image));
  LUMIDRA_CO_TRY(SendResult sent, co_await post_once(s, url, token, body, kDescribeTimeoutS));
  if (!sent.ok()) co_return make_error("云端识图请求失败：" + sent.error().text());
  const gateway::Response& response = sent.response();
  if (!is_success(response.status))
    co_return make_error(describe_status_message(response.status, error_body(response)));
  if (response.body_state != gateway::BodyState::kComplete)
    co_return make_error("解析云端识图响应失败：error decoding response body");
  co_return read_description(response.body);
}

Async<Result<LearningAnalysis>> analyze_learning(const AssistantServices& s, lib::CallContext& ctx,
                                                 const LearningRequest& request) {
  const config::AppConfig config = gateway::gateway_config(*s.gateway.secrets);
  if (is_blank(config.backend_url)) co_return make_error("未配置托管后端");
  LUMIDRA_CO_CHECK(check_learning_images(request.image_sources));
  LUMIDRA_CO_CHECK(co_await gateway::check_public_https_host_async(config.backend_url, s.gateway.net));
  LUMIDRA_CO_TRY(std::string token, access_token(s));
  LUMIDRA_CO_TRY(std::vector<std::string> images, co_await ctx.blocking_async([&]() -> Result<std::vector<std::string>> {
                   std::vector<std::string> out;
                   for (const auto& source : request.image_sources) {
                     LUMIDRA_TRY(std::string image, resolve_image_source(source, s.image_to_data_url));
                     out.push_back(std::move(image));
                   }
                   return out;
                 }));
  const std::string url = gateway::endpoint_url(config.backend_url, kLearningPath);
  const json::Value body = learning_body(request, std::move(images));
  LUMIDRA_CO_TRY(SendResult sent, co_await post_once(s, url, token, body, kLearningTimeoutS));
  if (!sent.ok()) co_return make_error("深度学习请求失败：" + gateway::error_chain_text(sent.error()));
  const gateway::Response& response = sent.response();
  if (!is_success(response.status))
    co_return make_error(learning_status_message(response.status, error_body(response)));
  if (response.body_state != gateway::BodyState::kComplete)
    co_return make_error("解析深度学习响应失败：error decoding response body");
  co_return read_learning(response.body);
}

Async<Result<std::vector<std::string>>> modify_standard(const AssistantServices& s,
                                                        const std::vector<std::string>& rules,
                                                        const std::string& instruction) {
  const config::AppConfig config = gateway::gateway_config(*s.gateway.secrets);
  LUMIDRA_CO_TRY(json::Value body, modify_body(rules, instruction));
  LUMIDRA_CO_TRY(std::string reply,
                 co_await gateway::post_text_service_body_async(s.gateway, config.backend_url, std::string(kModifyPath),
                                                                std::string(kModifyLabel), std::move(body),
                                                                kStandardsTimeoutS));
  co_return read_modified_rules(reply);
}

Async<Result<std::string>> summarize_standard(const AssistantServices& s, const std::vector<std::string>& rules) {
  const config::AppConfig config = gateway::gateway_config(*s.gateway.secrets);
  LUMIDRA_CO_TRY(std::string reply,
                 co_await gateway::post_text_service_body_async(s.gateway, config.backend_url, std::string(kSummaryPath),
                                                                std::string(kSummaryLabel), summary_body(rules),
                                                                kStandardsTimeoutS));
  co_return read_summary(reply);
}

// The chat's exchange once the payload holds its images. The stream's
// chunks are read as they arrive: the reader runs inside the transfer's body
// callback (on a task thread, no thread held between chunks) and sends the
// forwarded events on the channel from there.
Async<Result<json::Value>> send_chat(const AssistantServices& s, const json::Value& payload,
                                     const lib::Channel& channel) {
  const config::AppConfig config = gateway::gateway_config(*s.gateway.secrets);
  LUMIDRA_CO_CHECK(co_await gateway::check_gateway_host_async(config.backend_url, s.gateway.net));
  LUMIDRA_CO_TRY(gateway::HttpClient client, gateway::build_http_client(s.chat_timeout_s, s.gateway.net));
  LUMIDRA_CO_TRY(std::string token, access_token(s));
  Request req = gateway::make_request("POST", gateway::endpoint_url(config.backend_url, kChatPath));
  gateway::add_header(req, "Authorization", "Bearer " + token, true);
  gateway::add_header(req, "accept", "text/event-stream");
  gateway::add_header(req, "Content-Type", "application/json");
  LUMIDRA_CO_TRY(std::optional<std::string> request_id, gateway::text_request_id(kChatPath, payload));
  gateway::set_idempotency_header(req, *request_id);
  req.body = json::to_compact(payload);
  req.idle_limit = s.stream_idle_limit;

  auto reader = std::make_shared<AssistantStreamReader>();
  auto outcome = std::make_shared<std::optional<Result<json::Value>>>();
  auto forward = [channel](const json::Value& event) { channel.send(event); };
  req.body_policy = [reader, outcome, forward](const ResponseHead& head) {
    if (!is_success(head.status)) return BodyPlan::buffer(gateway::kErrorBodyCap);
    auto type = head.header("Content-Type");
    if (!type || !is_event_stream_type(*type)) return BodyPlan::buffer(kMaxReplyBytes);
    return BodyPlan::stream([reader, outcome, forward](std::string_view chunk) {
      *outcome = reader->feed(chunk, forward);
      return !outcome->has_value();
    });
  };
  LUMIDRA_CO_TRY(Request built, gateway::map_send_error(std::move(req), kChatLabel));
  SendResult sent = co_await gateway::send_with_direct_fallback_async(client, built, s.chat_timeout_s);
  if (!sent.ok()) co_return make_error(gateway::transport_error_text(kChatLabel, sent.error()));
  const gateway::Response& response = sent.response();
  if (!is_success(response.status)) co_return make_error(chat_status_message(error_body(response)));
  if (outcome->has_value()) co_return std::move(**outcome);
  auto type = response.header("Content-Type");
  if (type && is_event_stream_type(*type)) {
    if (response.idle_timed_out) co_return make_error(std::string(kStreamIdleMessage));
    // Once the stream has begun, a connection lost on the way (cut, reset, a
    // partial transfer) is a break the same reply resumes from; only the
    // limit on the whole exchange stays a transport failure.
    if (response.body_state == gateway::BodyState::kReadError &&
        response.body_error.rfind("Timeout was reached", 0) == 0) {
      gateway::HttpError e;
      e.timeout = true;
      co_return make_error(gateway::transport_error_text(kChatLabel, e));
    }
    co_return make_error(std::string(kStreamBrokenMessage));
  }
  LUMIDRA_CO_TRY(std::string body, gateway::read_body_capped(response, kMaxReplyBytes));
  co_return read_single_reply(body);
}

Async<Result<json::Value>> assistant_chat(const AssistantServices& s, lib::CallContext& ctx, json::Value payload,
                                          const std::optional<std::vector<std::string>>& paths,
                                          const lib::Channel& channel) {
  LUMIDRA_CO_CHECK(check_chat_payload(payload));
  std::vector<std::string> none;
  const std::vector<std::string>& refs = paths ? *paths : none;
  LUMIDRA_CO_TRY(std::vector<std::string> images, co_await ctx.blocking_async([&] {
                   return prepare_assistant_images(refs, s.media_roots(), s.reference_jpeg);
                 }));
  const json::Value body = with_reference_images(std::move(payload), images);
  co_return co_await send_chat(s, body, channel);
}

}  // namespace

void register_commands(lib::CommandTable& table, AssistantServices services) {
  using namespace lib::args;
  Services s = std::make_shared<const AssistantServices>(std::move(services));
  table.add({"brain_write_prompt", lib::Mode::task},
            [s](std::string description, std::string style_hint, std::uint32_t length,
                std::optional<double> temperature) -> Async<Result<WrittenPrompt>> {
              co_return co_await brain_write_prompt(*s, description, style_hint, length, temperature);
            },
            arg<std::string>("description"), arg<std::string>("styleHint"), arg<std::uint32_t>("targetLength"),
            opt<double>("temperature"));
  table.add({"multimodal_write_prompt", lib::Mode::worker, "提示词参考图处理异常。"},
            [s](lib::CallContext& ctx, std::string description, std::string style_hint, std::uint32_t length,
                std::vector<std::string> paths, std::optional<double> temperature) -> Async<Result<MultimodalPrompt>> {
              co_return co_await multimodal_write_prompt(*s, ctx, description, style_hint, length, paths, temperature);
            },
            arg<std::string>("description"), arg<std::string>("styleHint"), arg<std::uint32_t>("targetLength"),
            arg<std::vector<std::string>>("referencePaths"), opt<double>("temperature"));
  table.add({"describe_reference", lib::Mode::worker, "识图图片处理异常。"},
            [s](lib::CallContext& ctx, std::string source) -> Async<Result<std::string>> {
              co_return co_await describe_reference(*s, ctx, source);
            },
            arg<std::string>("imageSource"));
  table.add({"analyze_learning", lib::Mode::worker, "学习图片处理异常。"},
            [s](lib::CallContext& ctx, std::vector<std::string> sources, std::string brief, std::string prompt,
                std::vector<std::string> rules, std::string name) -> Async<Result<LearningAnalysis>> {
              LearningRequest request{std::move(sources), std::move(brief), std::move(prompt), std::move(rules),
                                      std::move(name)};
              co_return co_await analyze_learning(*s, ctx, request);
            },
            arg<std::vector<std::string>>("imageSources"), arg<std::string>("brief"), arg<std::string>("prompt"),
            arg<std::vector<std::string>>("standardRules"), arg<std::string>("standardName"));
  table.add({"modify_standard", lib::Mode::task},
            [s](std::vector<std::string> rules, std::string instruction) -> Async<Result<std::vector<std::string>>> {
              co_return co_await modify_standard(*s, rules, instruction);
            },
            arg<std::vector<std::string>>("currentRules"), arg<std::string>("instruction"));
  table.add({"summarize_standard", lib::Mode::task},
            [s](std::vector<std::string> rules) -> Async<Result<std::string>> {
              co_return co_await summarize_standard(*s, rules);
            },
            arg<std::vector<std::string>>("rules"));
  table.add({"assistant_chat", lib::Mode::worker, "助手参考图处理线程异常。"},
            [s](lib::CallContext& ctx, json::Value payload, std::optional<std::vector<std::string>> paths,
                lib::Channel channel) -> Async<Result<json::Value>> {
              co_return co_await assistant_chat(*s, ctx, std::move(payload), paths, channel);
            },
            arg<json::Value>("payload"), opt<std::vector<std::string>>("referencePaths"), channel("onEvent"));
}

}  // namespace lumidra::assistant
