#pragma once
// The text-service POST and the mapping of transport failures, statuses and
// the gateway's error codes to the fixed messages the interface shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "gateway/hosted.h"
#include "gateway/http.h"
#include "json/value.h"

namespace lumidra::gateway {

inline constexpr std::uint64_t kErrorBodyCap = 16384;
inline constexpr std::uint64_t kPayloadCap = 262144;

// Looks a member up by JSON pointer ("/error/code"); nullptr when absent.
const json::Value* json_pointer(const json::Value& root, std::string_view pointer);

// The request id of a text endpoint: nothing for other paths, the payload's
// `requestId` normalised to lower-case hyphenated form, or a new random one;
// "文字请求标识无效，请重新发起请求。" for a `requestId` that is no UUID text.
Result<std::optional<std::string>> text_request_id(std::string_view path, const json::Value& payload);
// Sets "x-idempotency-key"; an invalid value marks the request as failed to build.
void set_idempotency_header(Request& request, const std::string& request_id);
// The request unchanged, or transport_error_text when it failed to build.
Result<Request> map_send_error(Request request, std::string_view label);

// An object of at most 262,144 compact bytes, else "请求格式无效或内容超过大小上限。".
Status check_payload_size(const json::Value& payload);

// The body of a reply read with body_within(cap): "图片超过下载大小上限，已停止。"
// when the declared or received length passes the cap, "读取图片响应失败。"
// when reading failed.
Result<std::string> read_body_capped(const Response& response, std::uint64_t cap);
// A policy that buffers at most `cap` bytes whatever the status.
BodyPolicy body_within(std::uint64_t cap);

std::string transport_error_text(std::string_view label, const HttpError& error);
std::optional<std::string> billing_error_text(const json::Value& body);
std::optional<std::string> model_error_text(const json::Value& body);
std::string service_unavailable_text(std::string_view label, int status);
std::string prompt_error_text(int status, const json::Value& body, std::optional<std::string_view> retry_after,
                              bool temperature);
std::vector<std::string> validation_error_fields(const json::Value& body);

// The mapped message of a non-2xx reply of `path` (the error mapping of the
// text-service POST), for callers that build their own requests.
std::string text_error_message(std::string_view path, std::string_view label, const Response& response,
                               bool had_request_id, bool temperature);

// The same exchange as post_text_service_async, with the 2xx reply's body
// as it came ("{label}响应解析失败。" when it could not be read), for callers
// that read it as a record of their own (a key given twice, for instance, is
// theirs to refuse).
lib::Async<Result<std::string>> post_text_service_body_async(const GatewayServices& services, std::string backend_url,
                                                             std::string path, std::string label, json::Value payload,
                                                             std::uint64_t time_limit_s);

// POST `payload` as JSON to `backend_url` + `path`: host check, credential,
// client with `time_limit_s`, request id, send with direct fallback, and the
// error mapping. The result is the reply's JSON value.
// `services` must outlive the wait.
lib::Async<Result<json::Value>> post_text_service_async(const GatewayServices& services, std::string backend_url,
                                                        std::string path, std::string label, json::Value payload,
                                                        std::uint64_t time_limit_s);
Result<json::Value> post_text_service(const GatewayServices& services, std::string_view backend_url,
                                      std::string_view path, std::string_view label, json::Value payload,
                                      std::uint64_t time_limit_s);

}  // namespace lumidra::gateway
