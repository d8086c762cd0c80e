#pragma once
// The assistant's reply stream: a server-sent event stream read chunk by
// chunk as it arrives, "stage" and "reasoning" events handed on in order, and
// the final reply object or a message at the end. Also the rules every
// assistant reply and gateway error is judged by.
//
// The reader is a plain incremental parser; whoever reads the body feeds it
// the chunks and tells it how the body ended (the chat command's driver adds
// the idle deadline and the transport's failures):
//
//   AssistantStreamReader reader;
//   for each chunk:
//     if (auto end = reader.feed(chunk, [&](const json::Value& e) { channel.send(e); })) return *end;
//   on idle:  kStreamIdleMessage;   on end of body: kStreamBrokenMessage
//
// Memory stays within the 4 MiB cap, the pending line and one chunk's events.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/value.h"

namespace lumidra::assistant {

inline constexpr std::uint64_t kMaxStreamBytes = 4'194'304;
inline constexpr std::size_t kMaxReplyBytes = 262'144;  // the `reply` text, and a single-object reply
inline constexpr std::chrono::seconds kStreamIdleLimit{60};

// The two breaks the interface resumes by calling again with the same request.
inline constexpr std::string_view kStreamIdleMessage =
    "助手连接长时间没有数据，已中断。可直接重试，会恢复同一条回复，不会重复扣费。";
inline constexpr std::string_view kStreamBrokenMessage = "助手连接中断，可恢复同一条回复，不会重复提交或扣费。";
inline constexpr std::string_view kRetryablePrefix = "ASSISTANT_RETRYABLE:";

// "/error/message" (or "助手请求失败，请稍后恢复回复。"), behind "ASSISTANT_RETRYABLE:"
// when "/error/retryable" is the boolean true.
std::string assistant_error_event(const json::Value& value);
// An object whose `reply` is a text of at most 262,144 bytes, not blank;
// else "助手最终回复缺少有效内容。".
Status assistant_final_reply(const json::Value& value);
// "助手回复事件格式无效。"
Error invalid_assistant_event();

class AssistantStreamReader {
 public:
  using Forward = std::function<void(const json::Value& event)>;

  // Handles one chunk: splits it into lines, completes events, then hands
  // the chunk's "stage" and "reasoning" events to `forward` in order. Returns
  // the end of the reading once a "result" or "error" event, or a fault, ends
  // it (events of a chunk that fails are not handed on); nothing otherwise.
  std::optional<Result<json::Value>> feed(std::string_view chunk, const Forward& forward);

  std::uint64_t bytes_received() const { return received_; }

 private:
  std::optional<Error> split(std::string_view chunk);
  std::optional<Error> line(std::string_view text);
  std::optional<Error> close_event();

  std::string pending_;        // the line being received, across chunks
  bool after_cr_ = false;      // an LF right after it is the same line end
  bool first_line_done_ = false;
  bool has_data_ = false;
  std::string data_;           // the event's "data" values joined with "\n"
  std::uint64_t received_ = 0;
  std::vector<json::Value> queued_;  // events completed by the current chunk
};

}  // namespace lumidra::assistant
