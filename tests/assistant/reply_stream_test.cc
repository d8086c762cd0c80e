/*
 * Checks how a reader turns an event stream that arrives in chunks into forwarded events and one
 * ending. A helper feeds the chunks in order to a fresh reader until feed() returns an ending, and
 * folds everything into a single string. The tests can then compare whole readings across
 * different splits, line forms, error events and sizes. The last test applies the rule for the
 * final reply directly.
 */
#include "assistant/reply_stream.h"

#include <gtest/gtest.h>

namespace lumidra::assistant {
namespace {

// What a whole reading gives: the forwarded events, then "=> result" or "!! message" (or "…" when unfinished).
std::string read_in(const std::vector<std::string>& chunks) {
  AssistantStreamReader reader;
  std::string out;
  auto forward = [&out](const json::Value& e) { out += json::to_compact(e) + "\n"; };
  for (const auto& chunk : chunks) {
    // feed() returns a value only when the reading is over, by result or by fault. Chunks after
    // that are not fed.
    if (auto end = reader.feed(chunk, forward)) {
      return out + (end->ok() ? "=> " + json::to_compact(**end) : "!! " + end->message());
    }
  }
  return out + "…";
}
std::string read_all(const std::string& stream) { return read_in({stream}); }

const std::string kResult = "data: {\"type\":\"result\",\"result\":{\"reply\":\"好\",\"plan\":[1]}}\n\n";

TEST(ReplyStream, EventsAndTheResult) {
  // Only the stage and reasoning events come through; another type, or none, is skipped without a
  // fault. The reasoning event spans two data lines, which are joined before parsing, and the keys
  // come out sorted.
  std::string stream = ": keep-alive\n"
                       "event: message\nid: 1\nretry: 10\n"
                       "data: {\"type\":\"stage\",\"stage\":\"thinking\"}\n\n"
                       "data:{\"type\":\"reasoning\",\n"
                       "data: \"text\":\"a\"}\n\n"
                       "data: {\"type\":\"other\"}\n\n"
                       "data: {\"no\":\"type\"}\n\n" +
                       kResult;
  EXPECT_EQ(read_all(stream),
            "{\"stage\":\"thinking\",\"type\":\"stage\"}\n"
            "{\"text\":\"a\",\"type\":\"reasoning\"}\n"
            "=> {\"plan\":[1],\"reply\":\"好\"}");
}

TEST(ReplyStream, EverySplitGivesTheSameReading) {
  // Mixes a byte order mark, all three line endings and multi-byte characters, so that cuts fall
  // inside the mark, between CR and LF, and within a character.
  const std::string stream = "\xEF\xBB\xBF" "data: {\"type\":\"stage\",\"stage\":\"queued\"}\r\n\r\n"
                             "data: {\"type\":\"reasoning\",\"text\":\"一二\"}\r\r"
                             ":c\n" "data:{\"type\":\"reasoning\",\"text\":\"三\"}\n\n" + kResult;
  const std::string whole = read_all(stream);
  // Guards the comparison below: without these two checks, readings that were all equally wrong
  // would still match.
  ASSERT_EQ(whole.rfind("{\"stage\":\"queued\"", 0), 0u) << whole;
  ASSERT_NE(whole.find("=> "), std::string::npos);
  for (std::size_t i = 1; i < stream.size(); ++i) {
    // The first cut visits every position, while the second moves in steps of 7 to limit the
    // number of runs. It starts at j == i, which makes the middle chunk empty.
    for (std::size_t j = i; j < stream.size(); j += 7) {
      ASSERT_EQ(read_in({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}), whole) << i << " " << j;
    }
  }
  // The extreme split, one byte per chunk.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(read_in(bytes), whole);
}

TEST(ReplyStream, Lines) {
  struct Case {
    const char* what;
    std::string stream;
    std::string reading;
  };
  const std::string stage = "data: {\"type\":\"stage\",\"stage\":\"x\"}\n\n";
  // An event is read only at the blank line that closes it, so a result short of its last line
  // feed stays unfinished. Bad UTF-8 is different and fails as soon as its line ends. When a later
  // event in a chunk is faulty, the good events before it in that chunk are not forwarded either.
  const Case cases[] = {
      {"one space removed", "data:  {\"type\":\"reasoning\",\"text\":\"\"}\n\n", "{\"text\":\"\",\"type\":\"reasoning\"}\n…"},
      {"a bare data line is an empty line", "data: {\"type\":\"reasoning\",\ndata\ndata: \"text\":\"a\"}\n\n",
       "{\"text\":\"a\",\"type\":\"reasoning\"}\n…"},
      {"datax is another field", "datax: {\n" + stage, "{\"stage\":\"x\",\"type\":\"stage\"}\n…"},
      // A mark left in place makes the line another field, so the broken event is never seen.
      {"BOM on a later line stays", stage + "\xEF\xBB\xBF" "data: nope\n\n", "{\"stage\":\"x\",\"type\":\"stage\"}\n…"},
      {"BOM removed once only", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: nope\n\n", "…"},
      {"BOM on the first line removed", "\xEF\xBB\xBF" "data: nope\n\n", "!! 助手回复事件格式无效。"},
      {"blank lines without data", "\n\n\r\n" + stage, "{\"stage\":\"x\",\"type\":\"stage\"}\n…"},
      {"not JSON", "data: {\n\n", "!! 助手回复事件格式无效。"},
      {"not an object", "data: [1]\n\n", "!! 助手回复事件格式无效。"},
      {"not UTF-8", "data: \xFF\n", "!! 助手回复文字编码无效。"},
      {"result without reply", "data: {\"type\":\"result\",\"result\":{\"reply\":\"  \"}}\n\n",
       "!! 助手最终回复缺少有效内容。"},
      {"result missing", "data: {\"type\":\"result\"}\n\n", "!! 助手最终回复缺少有效内容。"},
      {"a fault drops the chunk's events", stage + "data: nope\n\n", "!! 助手回复事件格式无效。"},
      {"nothing after the result", kResult + stage, "=> {\"plan\":[1],\"reply\":\"好\"}"},
      {"unfinished result", kResult.substr(0, kResult.size() - 1), "…"},
      {"one-character reply", "data: {\"type\":\"result\",\"result\":{\"reply\":\"x\",\"content\":null}}\n\n",
       "=> {\"content\":null,\"reply\":\"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_all(c.stream), c.reading);
  }
}

TEST(ReplyStream, ErrorEvents) {
  struct Case {
    std::string error;
    std::string message;
  };
  // Only the boolean true adds the ASSISTANT_RETRYABLE: prefix; the string "true" does not. An
  // empty message is kept as it is, while a missing or non-string one is replaced by the default
  // text.
  const Case cases[] = {
      {R"({"message":"M","retryable":false})", "M"},
      {R"({"message":"M","retryable":true})", "ASSISTANT_RETRYABLE:M"},
      {R"({"message":"M","retryable":"true"})", "M"},
      {R"({"message":"","retryable":true})", "ASSISTANT_RETRYABLE:"},
      {R"({"message":7})", "助手请求失败，请稍后恢复回复。"},
      {R"({"retryable":true})", "ASSISTANT_RETRYABLE:助手请求失败，请稍后恢复回复。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(read_all("data: {\"type\":\"error\",\"error\":" + c.error + "}\n\n"), "!! " + c.message);
  }
  EXPECT_EQ(assistant_error_event(json::Value()), "助手请求失败，请稍后恢复回复。");
}

TEST(ReplyStream, SizeCap) {
  // Exactly 4 MiB passes; the chunk that passes it fails before its lines are split.
  std::string pad = ": " + std::string(kMaxStreamBytes - kResult.size() - 3, 'p') + "\n";
  ASSERT_EQ(pad.size() + kResult.size(), kMaxStreamBytes);
  EXPECT_EQ(read_in({pad, kResult}), "=> {\"plan\":[1],\"reply\":\"好\"}");
  EXPECT_EQ(read_in({pad + "x", kResult}), "!! 助手回复超过大小上限。");
  // The added line feed is only a blank line and the result after it is complete, yet the one byte
  // too many wins.
  EXPECT_EQ(read_in({pad, "\n" + kResult}), "!! 助手回复超过大小上限。");
}

TEST(ReplyStream, FinalReplyRule) {
  EXPECT_TRUE(assistant_final_reply(*json::parse_text(R"({"reply":"x"})")).ok());
  EXPECT_FALSE(assistant_final_reply(*json::parse_text(R"({"reply":"\u3000"})")).ok());
  EXPECT_FALSE(assistant_final_reply(*json::parse_text(R"({"reply":1})")).ok());
  EXPECT_FALSE(assistant_final_reply(*json::parse_text(R"(["reply"])")).ok());
  // The limit is inclusive. One byte more fails with the same message as a blank reply.
  EXPECT_TRUE(assistant_final_reply(json::Value::object({{"reply", std::string(kMaxReplyBytes, 'a')}})).ok());
  EXPECT_EQ(assistant_final_reply(json::Value::object({{"reply", std::string(kMaxReplyBytes + 1, 'a')}})).message(),
            "助手最终回复缺少有效内容。");
}

}  // namespace
}  // namespace lumidra::assistant
