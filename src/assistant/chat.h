#pragma once
// The assistant chat: one turn sent to the gateway's assistant endpoint with
// its reference images inlined, the reply read as an event stream (or a
// single object) and judged by the rules of reply_stream.h.
//
// Plain pieces here; chat_call.cc drives the exchange.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "imaging/image.h"
#include "json/value.h"

namespace lumidra::assistant {

inline constexpr std::string_view kChatPath = "/v1/assistant/chat";
inline constexpr std::string_view kChatLabel = "智能助手";
inline constexpr std::uint64_t kChatTimeoutS = 360;
inline constexpr std::size_t kMaxChatImages = 6;
inline constexpr std::uint64_t kMaxChatImageFileBytes = 26'214'400;
inline constexpr std::uint64_t kMaxChatJpegBytes = 8'388'608;
inline constexpr std::uint32_t kChatImageLongestSide = 1024;

// An upright decoded image as the JPEG the request carries: longest side at
// most 1024 (triangle filter), 8-bit RGB, quality 85 (the imaging encoders).
using ReferenceJpeg = std::function<Result<std::string>(const imaging::Image& image)>;
// That JPEG by the imaging encoders (what the app uses).
Result<std::string> chat_reference_jpeg(const imaging::Image& image);

// The payload as the interface sent it: an object of at most 262,144 compact
// bytes without "referenceImages".
Status check_chat_payload(const json::Value& payload);

// The reference images as data URLs, in order: at most 6 paths, each managed
// media of at most 25 MiB, decoded, re-encoded, 8 MiB of JPEG in all.
// Blocking.
Result<std::vector<std::string>> prepare_assistant_images(const std::vector<std::string>& paths,
                                                          const std::vector<std::filesystem::path>& roots,
                                                          const ReferenceJpeg& encode);

// The payload with "referenceImages" when there are any.
json::Value with_reference_images(json::Value payload, const std::vector<std::string>& images);

// A "Content-Type" of visible ASCII holding "text/event-stream" (exact case).
bool is_event_stream_type(std::string_view content_type);

// A single-object reply, already read within its cap: "智能助手响应解析失败。"
// for what is not JSON, "助手最终回复缺少有效内容。" without a usable `reply`.
Result<json::Value> read_single_reply(std::string_view body);

// The message of an error status: assistant_error_event of the capped body,
// or of null when it is no JSON.
std::string chat_status_message(std::string_view error_body);

}  // namespace lumidra::assistant
