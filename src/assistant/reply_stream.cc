/*
 * Turns the bytes of a server-sent event stream into JSON events and decides when reading ends.
 * feed counts the bytes and has split cut the chunk into lines; line gathers data values until a
 * blank line makes close_event parse them into queued_. feed goes through that queue only after
 * the whole chunk is split, so a fault anywhere in it keeps its events from being forwarded.
 * Unfinished lines and events wait in members between calls, so a reader serves one stream.
 */
#include "assistant/reply_stream.h"

#include <cstring>

#include "common/utf8.h"
#include "common/whitespace.h"

namespace lumidra::assistant {

namespace {

// A member of the event's "error" object; nullptr when either is absent.
const json::Value* error_member(const json::Value& value, std::string_view key) {
  const json::Value* error = value.find("error");
  return error ? error->find(key) : nullptr;
}

}  // namespace

std::string assistant_error_event(const json::Value& value) {
  const json::Value* message = error_member(value, "message");
  std::string text = message && message->is_string() ? std::string(message->as_string())
                                                     : std::string("助手请求失败，请稍后恢复回复。");
  const json::Value* retryable = error_member(value, "retryable");
  // Only a JSON true adds the prefix: {"error":{"message":"x","retryable":true}} gives
  // "ASSISTANT_RETRYABLE:x", while the string "true" leaves plain "x".
  if (retryable && retryable->is_bool() && retryable->as_bool()) return std::string(kRetryablePrefix) + text;
  return text;
}

Status assistant_final_reply(const json::Value& value) {
  const json::Value* reply = value.is_object() ? value.find("reply") : nullptr;
  // The size test comes first, so is_blank scans at most 262,144 bytes.
  if (!reply || !reply->is_string() || reply->as_string().size() > kMaxReplyBytes || is_blank(reply->as_string()))
    return make_error("助手最终回复缺少有效内容。");
  return ok_status();
}

Error invalid_assistant_event() { return make_error("助手回复事件格式无效。"); }

std::optional<Result<json::Value>> AssistantStreamReader::feed(std::string_view chunk, const Forward& forward) {
  // received_ never passes the cap: the chunk that would is refused whole.
  if (chunk.size() > kMaxStreamBytes - received_)
    return Result<json::Value>(make_error("助手回复超过大小上限。"));
  received_ += chunk.size();
  // A call that ended early may have left its events here.
  queued_.clear();
  if (auto fault = split(chunk)) return Result<json::Value>(std::move(*fault));
  for (auto& event : queued_) {
    const json::Value* type = event.find("type");
    std::string_view kind = type && type->is_string() ? type->as_string() : std::string_view();
    if (kind == "stage" || kind == "reasoning") {
      forward(event);
    } else if (kind == "error") {
      return Result<json::Value>(make_error(assistant_error_event(event)));
    } else if (kind == "result") {
      // close_event queued this event only after finding a valid result, so the pointer is not
      // null. Events queued behind it are not forwarded.
      json::Value* result = event.find("result");
      return Result<json::Value>(std::move(*result));
    }
  }
  queued_.clear();
  return std::nullopt;
}

std::optional<Error> AssistantStreamReader::split(std::string_view chunk) {
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  // The CR at the end of the previous chunk already closed its line; this LF would otherwise read
  // as a blank line and close the event too early.
  if (after_cr_ && p < end && *p == '\n') ++p;
  after_cr_ = false;
  // The next CR is looked for again only once passed, so a chunk without
  // one is scanned for it once, not once per line.
  const char* cr = nullptr;
  bool cr_known = false;
  while (p < end) {
    if (!cr_known || (cr != nullptr && cr < p)) {
      cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
      cr_known = true;
    }
    // The LF search stops at the next CR, so stop is whichever comes first. In "a\nb\r" cr is 3
    // and lf is 1; after line "a", p is 2, no LF lies before 3, and the remembered CR ends line
    // "b".
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>((cr ? cr : end) - p)));
    const char* stop = lf ? lf : cr;
    if (!stop) {
      pending_.append(p, static_cast<std::size_t>(end - p));
      return std::nullopt;
    }
    std::optional<Error> fault;
    if (pending_.empty()) {
      fault = line(std::string_view(p, static_cast<std::size_t>(stop - p)));
    } else {
      pending_.append(p, static_cast<std::size_t>(stop - p));
      fault = line(pending_);
      pending_.clear();
    }
    if (fault) return fault;
    p = stop + 1;
    if (*stop == '\r') {
      if (p == end) after_cr_ = true;
      else if (*p == '\n') ++p;
    }
  }
  return std::nullopt;
}

std::optional<Error> AssistantStreamReader::line(std::string_view text) {
  // Checked on whole lines, because a chunk border may fall inside a multi-byte character.
  if (!is_valid_utf8(text)) return make_error("助手回复文字编码无效。");
  if (!first_line_done_) {
    first_line_done_ = true;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  }
  if (text.empty()) return has_data_ ? close_event() : std::nullopt;
  std::string_view value;
  if (text == "data") {
    value = {};
  } else if (text.substr(0, 5) == "data:") {
    value = text.substr(5);
    // One space belongs to the separator: "data:  x" with two spaces keeps the second.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  } else {
    return std::nullopt;  // event:, id:, retry:, comments, other fields
  }
  // An empty value still counts as a line, so has_data_ decides and not data_.empty(): two bare
  // "data" lines give "\n".
  if (has_data_) data_.push_back('\n');
  data_.append(value);
  has_data_ = true;
  return std::nullopt;
}

std::optional<Error> AssistantStreamReader::close_event() {
  auto parsed = json::parse_text(data_);
  data_.clear();
  has_data_ = false;
  if (!parsed.ok() || !parsed->is_object()) return invalid_assistant_event();
  json::Value event = std::move(parsed).value();
  const json::Value* type = event.find("type");
  if (type && type->is_string() && type->as_string() == "result") {
    json::Value* result = event.find("result");
    if (!result || !assistant_final_reply(*result).ok()) return make_error("助手最终回复缺少有效内容。");
  }
  queued_.push_back(std::move(event));
  return std::nullopt;
}

}  // namespace lumidra::assistant
