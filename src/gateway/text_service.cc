/*
 * Posts a JSON payload to a text endpoint of the backend and turns each failure into a message for
 * the user. The body-level coroutine checks the host, reads the token, settles the request id,
 * sends with the direct fallback and returns the raw body on a 2xx status; the JSON-level one
 * parses that body, and the blocking form drives the latter. Any other status goes to
 * text_error_message, which reads a capped error body and picks wording by error code, path group
 * and status. Nothing here keeps mutable state between calls.
 */
#include "gateway/text_service.h"

#include <algorithm>
#include <array>

#include "common/uuid.h"
#include "gateway/host_check.h"
#include "lib/async.h"

namespace lumidra::gateway {
namespace {

// The group decides two things: whether a request carries an id (all but kNone) and which error
// table applies after the billing one. kPlain has no table of its own.
enum class TextGroup { kNone, kPrompt, kModel, kPlain };

// Paths are compared whole, so a trailing slash or a query string lands in kNone and the request
// goes out without an idempotency key.
TextGroup text_group(std::string_view path) {
  if (path == "/v1/brain/prompt" || path == "/v1/brain/multimodal-prompt") return TextGroup::kPrompt;
  if (path == "/v1/standards/modify" || path == "/v1/standards/summary" || path == "/v1/assistant/chat")
    return TextGroup::kModel;
  if (path == "/v1/vision/describe" || path == "/v1/learning/analyze") return TextGroup::kPlain;
  return TextGroup::kNone;
}

// The result is a view, to be used only while body is alive.
std::optional<std::string_view> error_code(const json::Value& body) {
  const json::Value* code = json_pointer(body, "/error/code");
  if (!code || !code->is_string()) return std::nullopt;
  return code->as_string();
}

struct CodeText {
  std::string_view code;
  std::string_view text;
};

// An absent code and an unlisted code both give nullopt, so the caller moves on to its next source
// of text.
std::optional<std::string> lookup(const json::Value& body, const CodeText* table, std::size_t n) {
  auto code = error_code(body);
  if (!code) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i)
    if (table[i].code == *code) return std::string(table[i].text);
  return std::nullopt;
}

// Consulted first, and only when the request carried an id.
constexpr CodeText kBilling[] = {
    {"LLM_BILLING_VALIDATION", "文字计费请求格式无效，请检查设置或联系管理员。"},
    {"LLM_REQUEST_IN_PROGRESS", "这条请求仍在处理中，请稍后查看结果，不要重复发送。"},
    {"LLM_BILLING_UNAVAILABLE", "文字用量结算暂不可用，请稍后核对本次结果，避免重复发送。"},
    {"LLM_INSUFFICIENT_BALANCE", "图币余额不足，无法发起本次文字服务，请充值后再试。"},
    {"LLM_IDEMPOTENCY_CONFLICT", "请求内容与原请求号不一致，请发起一条新请求。"},
    {"LLM_REQUEST_ALREADY_PROCESSED", "这条请求已经处理，可能已结算。请查看对话或联系管理员核对后再发起新请求。"},
};

// Consulted for kModel paths only, and returned without the HTTP status.
constexpr CodeText kModel[] = {
    {"LLM_EMPTY_ANSWER", "模型没有返回最终答案，请检查模型与思考模式配置。"},
    {"LLM_MODEL_TIMEOUT", "模型响应超时，请缩短需求或调整思考模式后重试。"},
    {"LLM_PROVIDER_AUTH", "模型授权失败，请检查 API Key 和模型权限。"},
    {"LLM_OUTPUT_TRUNCATED", "模型输出达到上限，请在后台增加输出预算或调整思考模式。"},
    {"LLM_PROVIDER_REQUEST", "模型接口或参数不兼容，请检查后台模型配置。"},
    {"LLM_IMAGE_UNSUPPORTED", "当前模型配置不支持图片，请更换模型或移除图片。"},
    {"LLM_PROVIDER_RATE_LIMITED", "模型服务限流，请稍后再试。"},
};

// Unlike the two tables above, these texts are a base to which prompt_error_text appends the
// status and, when usable, the wait and request number.
constexpr CodeText kPrompt[] = {
    {"PROMPT_REFUSED", "模型未能完成此需求，请调整需求或参考素材后重试。"},
    {"PROMPT_PROVIDER_AUTH", "写词模型授权失效，请联系管理员检查模型凭据。"},
    {"PROMPT_INVALID_OUTPUT", "模型未返回有效提示词，请重试。"},
    {"PROMPT_PROVIDER_REQUEST", "写词模型配置或请求不兼容，请联系管理员检查。"},
    {"PROMPT_UPSTREAM_TIMEOUT", "写词模型请求超时，未收到结果；确认后再重试。"},
    {"PROMPT_OUTPUT_TRUNCATED", "模型输出达到上限，请在后台增加输出预算或调整思考模式后再试。"},
    {"PROMPT_IMAGE_UNSUPPORTED", "当前模型配置为不支持图片，请更换支持看图的模型或移除参考图。"},
    {"PROMPT_UPSTREAM_UNAVAILABLE", "写词模型暂时不可用，请稍后重试。"},
    {"PROMPT_UPSTREAM_RATE_LIMITED", "写词模型限流，请稍后重试。"},
};

// Fallback wording for when the body has no code listed in kPrompt. The default says the outcome
// is unconfirmed, which also covers statuses such as 500 or 502.
std::string_view prompt_status_text(int status) {
  switch (status) {
    case 401: return "云端拒绝了访问凭据，请检查系统密钥环中保存的访问令牌。";
    case 403: return "云端拒绝了本次请求，请确认访问凭据有权使用此服务。";
    case 413: return "参考素材请求过大，请减少图片或降低分辨率。";
    case 422: return "写词输入超限或格式无效，请检查需求、规范、参考图和目标字数。";
    case 429: return "帮写请求过于频繁，请稍后重试。";
    case 503: return "写词服务未配置或正在维护，请稍后重试或联系管理员。";
    default: return "写词请求结果尚未确认，请确认后重试。";
  }
}

// Only these names may appear as text in a reported field path, so arbitrary strings from the
// response never reach the message. A new payload field has to be added here before its validation
// errors can be shown.
constexpr std::array<std::string_view, 19> kFieldNames = {
    "context", "availableModels", "id", "mediaType", "name", "aspects", "resolutions",
    "durationsSeconds", "methods", "supportsImageReferences", "supportsGenerateAudio", "messages",
    "role", "content", "mode", "referenceImages", "requestId", "skill", "field"};

// A Retry-After value as a wait in seconds: digits with at most one leading
// "+", fitting 32 bits, at most 3600.
std::optional<std::uint32_t> retry_wait_seconds(std::string_view text) {
  // Only one plus is removed: "+5" gives 5, while "++5" fails the digit test below. The date form
  // of the header fails there too.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from overflowing however long the text is,
    // since the next step starts from at most 0xffffffff.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  // 3600 is accepted; 3601 is dropped, and the message then names no wait.
  if (value > 3600) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> retry_after_text(const ResponseHead& head) {
  auto value = head.header("Retry-After");
  if (!value) return std::nullopt;
  // The unsigned type matters: bytes from 0x80 up compare as large values and are refused. One
  // such byte makes the whole header count as absent.
  for (unsigned char c : *value)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
  return value;
}

// Only presence counts, whatever the value. It selects the wording of the 422 validation message.
bool has_temperature(const json::Value& payload) {
  return payload.is_object() && payload.find("temperature") != nullptr;
}

}  // namespace

// Follows a JSON Pointer such as /error/paths one token at a time and returns a pointer into root,
// or nullptr when a step does not resolve. The empty pointer means root itself; any other must
// start with a slash.
const json::Value* json_pointer(const json::Value& root, std::string_view pointer) {
  const json::Value* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    std::size_t next = pointer.find('/', pos);
    std::string token(pointer.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    std::string key;
    // Unescaping happens after the split, so a slash written as ~1 does not divide a token. Doing
    // it in a single pass matters: ~01 becomes ~1, not a slash. A tilde not followed by 0 or 1 is
    // kept as it is.
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        key.push_back(token[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        key.push_back(token[i]);
      }
    }
    if (at->is_object()) {
      at = at->find(key);
    } else if (at->is_array()) {
      // Array indexes are plain decimal: 0 and 12 are accepted, while 01 and an empty token are
      // refused.
      if (key.empty() || (key.size() > 1 && key[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : key) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      at = at->at(index);
    } else {
      return nullptr;
    }
    // A missing member ends the walk here, before the next token would dereference it.
    if (!at) return nullptr;
    if (next == std::string_view::npos) return at;
    pos = next + 1;
  }
}

// Success with an empty optional means the path takes no id. An id supplied by the caller is
// returned in the parser's own text form, and a malformed one is an error rather than being
// replaced, because a new id would make a repeat look like a fresh request.
Result<std::optional<std::string>> text_request_id(std::string_view path, const json::Value& payload) {
  if (text_group(path) == TextGroup::kNone) return std::optional<std::string>();
  if (payload.is_object()) {
    if (const json::Value* id = payload.find("requestId")) {
      if (!id->is_string()) return make_error("文字请求标识无效，请重新发起请求。");
      auto uuid = Uuid::parse(id->as_string());
      if (!uuid) return make_error("文字请求标识无效，请重新发起请求。");
      return std::optional<std::string>(uuid->to_string());
    }
  }
  // A generated id is only returned; the payload is not changed to include it.
  return std::optional<std::string>(new_uuid_v4_string());
}

// The key is part of the request, so the copy sent by the direct fallback carries the same one.
void set_idempotency_header(Request& request, const std::string& request_id) {
  add_header(request, "x-idempotency-key", request_id);
}

// Hands the request back unless add_header marked it as failed, for instance over a control byte
// in the token. Neither connect nor timeout is set on that error, so the user sees the general
// failure text.
Result<Request> map_send_error(Request request, std::string_view label) {
  if (request.build_error) {
    HttpError e;
    e.kind = HttpError::Kind::kBuilder;
    e.url = request.url;
    e.causes.push_back(*request.build_error);
    return make_error(transport_error_text(label, e));
  }
  return request;
}

Status check_payload_size(const json::Value& payload) {
  // The size is measured on the compact form, the same serialisation that
  // post_text_service_body_async sends. Exactly kPayloadCap bytes still pass.
  if (!payload.is_object() || json::to_compact(payload).size() > kPayloadCap)
    return make_error("请求格式无效或内容超过大小上限。");
  return ok_status();
}

// The cap applies whatever the status, and is captured by value because the policy runs later,
// during the transfer.
BodyPolicy body_within(std::uint64_t cap) {
  return [cap](const ResponseHead&) { return BodyPlan::buffer(cap); };
}

Result<std::string> read_body_capped(const Response& response, std::uint64_t cap) {
  // The declared length is judged first, so an oversized response gets the size message even if
  // its body was discarded or broke off.
  if (response.content_length && *response.content_length > cap) return make_error("图片超过下载大小上限，已停止。");
  switch (response.body_state) {
    case BodyState::kOverCap:
      return make_error("图片超过下载大小上限，已停止。");
    case BodyState::kComplete:
      break;
    default:
      return make_error("读取图片响应失败。");
  }
  // Still needed for a complete body, which may have been read under a larger cap than this one,
  // or with no declared length.
  if (response.body.size() > cap) return make_error("图片超过下载大小上限，已停止。");
  return response.body;
}

std::string transport_error_text(std::string_view label, const HttpError& error) {
  // A failure can carry both flags, such as a time limit firing during connection setup; it is
  // then reported as a connection failure.
  if (error.connect) return std::string(label) + "连接失败，请检查网络或代理后重试。";
  if (error.timeout) return std::string(label) + "请求超时，请稍后重试。";
  return std::string(label) + "请求失败，请稍后重试。";
}

std::optional<std::string> billing_error_text(const json::Value& body) {
  return lookup(body, kBilling, std::size(kBilling));
}

std::optional<std::string> model_error_text(const json::Value& body) {
  return lookup(body, kModel, std::size(kModel));
}

std::string service_unavailable_text(std::string_view label, int status) {
  return std::string(label) + "服务暂时不可用（HTTP " + std::to_string(status) + "）。请稍后重试。";
}

// Turns each path array into dotted text: ["messages", 2, "content"] becomes messages.2.content.
// Unusable entries are left out without an error, so the result may be empty.
std::vector<std::string> validation_error_fields(const json::Value& body) {
  std::vector<std::string> out;
  const json::Value* paths = json_pointer(body, "/error/paths");
  if (!paths || !paths->is_array()) return out;
  std::size_t seen = 0;
  for (const auto& entry : paths->items()) {
    // Counts entries looked at, not entries kept, so skipped ones use up the limit of ten as well.
    if (seen++ == 10) break;
    if (!entry.is_array() || entry.empty() || entry.size() > 16) continue;
    std::string joined;
    bool ok = true;
    for (const auto& segment : entry.items()) {
      std::string part;
      if (segment.is_string()) {
        auto name = segment.as_string();
        ok = std::find(kFieldNames.begin(), kFieldNames.end(), name) != kFieldNames.end();
        part = std::string(name);
      } else if (segment.is_u64() && segment.as_u64() <= 1000000) {
        part = std::to_string(segment.as_u64());
      } else {
        ok = false;
      }
      // One unacceptable segment drops the whole path; a shortened path would point at the wrong
      // field.
      if (!ok) break;
      joined += (joined.empty() ? "" : ".") + part;
    }
    if (ok) out.push_back(joined);
  }
  return out;
}

std::string prompt_error_text(int status, const json::Value& body, std::optional<std::string_view> retry_after,
                              bool temperature) {
  auto code = error_code(body);
  // A schema rejection has its own message and returns early, without the retry wait or request
  // number added below. An absent code compares unequal here.
  if (status == 422 && code == "VALIDATION_ERROR") {
    std::string message = temperature ? "写词输入格式被后台拒绝（HTTP 422，PROMPT_SCHEMA_REJECTED）。"
                                      : "写词输入格式被后台拒绝（HTTP 422）。";
    auto fields = validation_error_fields(body);
    if (!fields.empty()) {
      message += " 字段：";
      for (std::size_t i = 0; i < fields.size(); ++i) message += (i ? "、" : "") + fields[i];
    }
    return message;
  }
  std::string base;
  if (auto text = lookup(body, kPrompt, std::size(kPrompt)))
    base = *text;
  else
    base = std::string(prompt_status_text(status));
  std::string message = base + "（HTTP " + std::to_string(status) + "）";
  if (retry_after) {
    if (auto wait = retry_wait_seconds(*retry_after)) message += " 请等待 " + std::to_string(*wait) + " 秒。";
  }
  const json::Value* rid = json_pointer(body, "/error/requestId");
  if (rid && rid->is_string()) {
    auto id = rid->as_string();
    // The server's request number is shown only if it has at most 64 characters, all ASCII
    // letters, digits or hyphens. Otherwise it is left out and the rest of the message stands.
    bool ok = id.size() <= 64;
    for (char c : id)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    if (ok) message += " 请求号：" + std::string(id);
  }
  return message;
}

std::string text_error_message(std::string_view path, std::string_view label, const Response& response,
                               bool had_request_id, bool temperature) {
  auto retry_after = retry_after_text(response);
  json::Value body;
  auto bytes = read_body_capped(response, kErrorBodyCap);
  // Only success matters here: the error text of read_body_capped speaks of images and is not
  // passed on. If the body cannot be read or parsed, the default Value stays, no code is found,
  // and the wording rests on the status.
  if (bytes.ok()) {
    auto parsed = json::parse_bytes(bytes.value());
    if (parsed.ok()) body = std::move(parsed).value();
  }
  // Billing codes come before the group tables, so LLM_REQUEST_IN_PROGRESS reads the same for
  // every group that carries an id.
  if (had_request_id) {
    if (auto text = billing_error_text(body)) return *text;
  }
  const TextGroup group = text_group(path);
  if (group == TextGroup::kModel) {
    if (auto text = model_error_text(body)) return *text;
  }
  if (group == TextGroup::kPrompt) {
    // The view borrows from the local retry_after, which outlives this call.
    return prompt_error_text(response.status, body,
                             retry_after ? std::optional<std::string_view>(*retry_after) : std::nullopt,
                             temperature);
  }
  return service_unavailable_text(label, response.status);
}

// Strings and payload are taken by value because the coroutine suspends, but services is a
// reference and must outlive the wait.
lib::Async<Result<std::string>> post_text_service_body_async(const GatewayServices& services, std::string backend_url,
                                                             std::string path, std::string label, json::Value payload,
                                                             std::uint64_t time_limit_s) {
  // The host is checked before the token is read, so a refused host ends the call before any
  // credential is attached to a request.
  LUMIDRA_CO_CHECK(co_await check_gateway_host_async(backend_url, services.net));
  auto token = stored_access_token(services.secrets);
  if (!token) co_return make_error(std::string(kMissingCredentialMessage));
  const std::string url = endpoint_url(backend_url, path);
  LUMIDRA_CO_TRY(HttpClient client, build_http_client(time_limit_s, services.net));
  LUMIDRA_CO_TRY(std::optional<std::string> request_id, text_request_id(path, payload));
  const bool temperature = has_temperature(payload);

  Request req = make_request("POST", url);
  add_header(req, "Authorization", "Bearer " + *token, true);
  add_header(req, "Content-Type", "application/json");
  if (request_id) set_idempotency_header(req, *request_id);
  req.body = json::to_compact(payload);
  // Runs once the status is known. A success body is read without a cap, while an error body stops
  // at kErrorBodyCap, the same limit text_error_message applies.
  req.body_policy = [](const ResponseHead& head) {
    return head.status >= 200 && head.status <= 299 ? BodyPlan::buffer() : BodyPlan::buffer(kErrorBodyCap);
  };
  LUMIDRA_CO_TRY(Request built, map_send_error(std::move(req), label));

  // The fallback attempt gets the full limit again, so the total wait can exceed time_limit_s.
  SendResult sent = co_await send_with_direct_fallback_async(client, built, time_limit_s);
  if (!sent.ok()) co_return make_error(transport_error_text(label, sent.error()));
  const Response& response = sent.response();
  if (response.status >= 200 && response.status <= 299) {
    // A 2xx status arrives before the body, so a transfer that broke off afterwards must be
    // refused here or a partial body would pass as the answer.
    if (response.body_state != BodyState::kComplete) co_return make_error(label + "响应解析失败。");
    co_return std::move(sent.response().body);
  }
  co_return make_error(text_error_message(path, label, response, request_id.has_value(), temperature));
}

lib::Async<Result<json::Value>> post_text_service_async(const GatewayServices& services, std::string backend_url,
                                                        std::string path, std::string label, json::Value payload,
                                                        std::uint64_t time_limit_s) {
  // The label is copied, not moved, because the parse failure below still needs it.
  LUMIDRA_CO_TRY(std::string body, co_await post_text_service_body_async(services, backend_url, path, label,
                                                                         std::move(payload), time_limit_s));
  auto parsed = json::parse_bytes(body);
  // At this point the server has already answered with success, so this error does not mean the
  // request went unprocessed.
  if (!parsed.ok()) co_return make_error(label + "响应解析失败。");
  co_return std::move(parsed).value();
}

Result<json::Value> post_text_service(const GatewayServices& services, std::string_view backend_url,
                                      std::string_view path, std::string_view label, json::Value payload,
                                      std::uint64_t time_limit_s) {
  // Blocks the calling thread until the coroutine finishes. The views are copied into strings
  // because the coroutine owns its arguments.
  return lib::run_here(post_text_service_async(services, std::string(backend_url), std::string(path),
                                               std::string(label), std::move(payload), time_limit_s));
}

}  // namespace lumidra::gateway
