// assistant_chat against the fake gateway: its request, the event stream
// into the channel, the single-object reply and the error mappings.

#include <gtest/gtest.h>

#include "assistant/command_harness.h"
#include "imaging/test_images.h"
#include "support/files.h"

namespace lumidra::assistant {
namespace {

using lumidra::test::FakeReply;
using Piece = FakeReply::Piece;

// Ends in the blank line that completes an event; tests below cut this text short to leave the
// event unfinished.
const std::string kResultEvent = "data: {\"type\":\"result\",\"result\":{\"reply\":\"好的\",\"plan\":null}}\n\n";

// Each test scripts replies on the fake gateway, runs the command through the harness, then
// compares the returned text and, where it matters, the channel events and the recorded requests.
class Chat : public ::testing::Test, public test::CommandHarness {
 protected:
  // Both parameters are raw JSON spliced into the call. extra follows the payload directly and
  // must therefore begin with a comma, as in ,"referencePaths":[]. Left empty, it adds nothing.
  test::Outcome chat(const std::string& payload, const std::string& extra = "") {
    return call("assistant_chat", R"({"payload":)" + payload + extra + R"(,"onEvent":"__CHANNEL__:7"})");
  }
  // A piece is a unit of sending, not an event: one event may span several pieces and one piece
  // may hold the end of one event and more.
  static FakeReply stream(std::vector<std::string> pieces) {
    std::vector<Piece> out;
    for (auto& p : pieces) out.push_back({std::move(p), std::chrono::milliseconds(0)});
    return FakeReply::event_stream(std::move(out));
  }
};

TEST_F(Chat, StreamsEventsInOrderAndEndsWithTheReply) {
  // The second event is split inside the word "reasoning" and again between \r and \n, so the
  // reader has to join lines across pieces and accept both line endings. The ping comment yields
  // no event. The result closes the exchange, so the "late" stage after it does not reach the
  // channel.
  fake.script("POST /v1/assistant/chat",
              {stream({"data: {\"type\":\"stage\",\"stage\":\"queued\"}\n\n", "data: {\"type\":\"reason",
                       "ing\",\"text\":\"想\"}\r", "\n\r\n: ping\n\n", "data: {\"type\":\"stage\",\"stage\":\"answering\"}\n\n",
                       kResultEvent, "data: {\"type\":\"stage\",\"stage\":\"late\"}\n\n"})});
  auto out = chat(R"({"requestId":"{0B8E7C1E-5D2A-4F7B-9C3D-2A1B0C9D8E7F}","mode":"chat","messages":[{"role":"user","content":"嗨"}]})");
  ASSERT_TRUE(out.ok) << out.text;
  // JSON is written with sorted keys, so "plan" comes before "reply" although the gateway sent
  // them the other way round. The expected events and request body follow the same order.
  EXPECT_EQ(out.text, R"({"plan":null,"reply":"好的"})");
  EXPECT_EQ(out.events, (std::vector<std::string>{R"({"stage":"queued","type":"stage"})", R"({"text":"想","type":"reasoning"})",
                                                  R"({"stage":"answering","type":"stage"})"}));
  auto seen = fake.requests().at(0);
  EXPECT_EQ(seen.path, "/v1/assistant/chat");
  EXPECT_EQ(seen.header("accept"), "text/event-stream");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  // The header carries the requestId without braces and in lower case, while the body keeps it as
  // it was given.
  EXPECT_EQ(seen.header("x-idempotency-key"), "0b8e7c1e-5d2a-4f7b-9c3d-2a1b0c9d8e7f");
  EXPECT_EQ(seen.body,
            R"({"messages":[{"content":"嗨","role":"user"}],"mode":"chat","requestId":"{0B8E7C1E-5D2A-4F7B-9C3D-2A1B0C9D8E7F}"})");
}

TEST_F(Chat, BrokenStreams) {
  // Without its last newline the result event lacks the closing blank line and does not count as
  // complete. The stream then ends with no result, and only the queued stage has been delivered.
  fake.script("POST /v1/assistant/chat", {stream({"data: {\"type\":\"stage\",\"stage\":\"queued\"}\n\n",
                                                  kResultEvent.substr(0, kResultEvent.size() - 1)})});
  auto ended = chat(R"({"mode":"chat"})");
  EXPECT_EQ(ended.text, "助手连接中断，可恢复同一条回复，不会重复提交或扣费。");
  EXPECT_EQ(ended.events.size(), 1u);

  // An error event marked retryable puts a prefix in front of the gateway's message.
  fake.script("POST /v1/assistant/chat", {stream({"data: {\"type\":\"error\",\"error\":{\"message\":\"忙\",\"retryable\":true}}\n\n"})});
  EXPECT_EQ(chat(R"({"mode":"chat"})").text, "ASSISTANT_RETRYABLE:忙");
}

// The connection lost in the middle of a reply (the body cut without its
// closing chunk: a partial transfer) is the resumable break, whether it falls
// between events or inside one; the events already read stay delivered.
TEST_F(Chat, AStreamCutMidBodyIsAResumableBreak) {
  const std::string queued = "data: {\"type\":\"stage\",\"stage\":\"queued\"}\n\n";
  // The first text is a whole event; the second stops after 20 bytes, at data: {"type":"resul, in
  // the middle of the JSON. Since the first case delivers one event more, only the front one is
  // compared.
  for (const std::string& last : {std::string("data: {\"type\":\"reasoning\",\"text\":\"想\"}\n\n"),
                                  kResultEvent.substr(0, 20)}) {
    FakeReply cut = stream({queued, last});
    cut.cut_after = true;
    fake.script("POST /v1/assistant/chat", {cut});
    auto out = chat(R"({"mode":"chat"})");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, kStreamBrokenMessage) << last;
    EXPECT_EQ(out.events.front(), R"({"stage":"queued","type":"stage"})");
  }
  // A result that arrived before the cut is the reply.
  FakeReply late_cut = stream({queued, kResultEvent});
  late_cut.cut_after = true;
  fake.script("POST /v1/assistant/chat", {late_cut});
  EXPECT_EQ(chat(R"({"mode":"chat"})").text, R"({"plan":null,"reply":"好的"})");
}

// Before any header there is no reply to resume: the transport's message.
// The limit on the whole exchange stays a timeout even while the stream is
// busy (no idle break).
TEST_F(Chat, FailuresBeforeTheHeadersAndTheExchangeLimitKeepTheTransportMessage) {
  // Short enough for the busy stream below to outlast it.
  services.chat_timeout_s = 1;
  FakeReply dropped = FakeReply::json(200, "{}");
  dropped.drop = true;
  fake.script("POST /v1/assistant/chat", {dropped});
  EXPECT_EQ(chat(R"({"mode":"chat"})").text, "智能助手请求失败，请稍后重试。");

  std::vector<Piece> busy;
  // 40 pings at 100 ms take about 4 s, well past the limit of 1 s, without any long pause between
  // them.
  for (int i = 0; i < 40; ++i) busy.push_back({": ping\n", std::chrono::milliseconds(100)});
  fake.script("POST /v1/assistant/chat", {FakeReply::event_stream(busy)});
  EXPECT_EQ(chat(R"({"mode":"chat"})").text, "智能助手请求超时，请稍后重试。");
}

TEST_F(Chat, ContentTypesAndSingleObjects) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string reply;
  };
  // The type may carry a charset, and a plain object is accepted as the reply under either type
  // shown. A reply of blanks counts as missing. In the last row 262,140 letters and 12 bytes of
  // frame make 262,152 bytes, 8 more than 256 KiB, and the body is refused.
  const Case cases[] = {
      {"text/event-stream; charset=utf-8", kResultEvent, R"({"plan":null,"reply":"好的"})"},
      {"application/json", R"({"reply":"x","content":"c"})", R"({"content":"c","reply":"x"})"},
      {"Text/Event-Stream", R"({"reply":"x"})", R"({"reply":"x"})"},
      {"application/json", R"({"reply":"   "})", "助手最终回复缺少有效内容。"},
      {"application/json", "not json", "智能助手响应解析失败。"},
      {"application/json", R"({"reply":")" + std::string(262140, 'a') + R"("})", "图片超过下载大小上限，已停止。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body.substr(0, 20));
    fake.script("POST /v1/assistant/chat", {FakeReply::text(200, c.body, c.content_type)});
    EXPECT_EQ(chat(R"({"mode":"chat"})").text, c.reply);
  }
}

TEST_F(Chat, ErrorStatuses) {
  struct Case {
    FakeReply reply;
    std::string message;
  };
  // Only a JSON true makes an error retryable: false and the string "true" both give the bare
  // message. A body that is not JSON falls back to a fixed text.
  const Case cases[] = {
      {FakeReply::text(500, "plain"), "助手请求失败，请稍后恢复回复。"},
      {FakeReply::json(503, R"({"error":{"message":"M","retryable":false}})"), "M"},
      {FakeReply::json(503, R"({"error":{"message":"M","retryable":true}})"), "ASSISTANT_RETRYABLE:M"},
      {FakeReply::json(503, R"({"error":{"message":"M","retryable":"true"}})"), "M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.script("POST /v1/assistant/chat", {c.reply});
    EXPECT_EQ(chat(R"({"mode":"chat"})").text, c.message);
  }
}

TEST_F(Chat, PayloadRefusals) {
  EXPECT_EQ(chat("[1]").text, "请求格式无效或内容超过大小上限。");
  EXPECT_EQ(chat(R"({"referenceImages":[]})").text, "参考图必须通过已导入的本地素材传入。");
  // The presence of the key is what is refused, so null fails just like a list.
  EXPECT_EQ(chat(R"({"referenceImages":null})").text, "参考图必须通过已导入的本地素材传入。");
  EXPECT_EQ(chat(R"({"requestId":5})").text, "文字请求标识无效，请重新发起请求。");
  EXPECT_EQ(chat(R"({"requestId":"nope"})").text, "文字请求标识无效，请重新发起请求。");
  // Exactly 262,144 compact bytes pass; one more does not.
  const std::string frame = R"({"pad":""})";
  // The frame takes 10 bytes, so 262,134 letters reach the limit exactly and the 262,135 used
  // further down go one past it.
  std::string exact = R"({"pad":")" + std::string(262144 - frame.size(), 'p') + R"("})";
  fake.script("POST /v1/assistant/chat", {FakeReply::json(200, R"({"reply":"ok"})")});
  EXPECT_TRUE(chat(exact).ok);
  std::string over = R"({"pad":")" + std::string(262145 - frame.size(), 'p') + R"("})";
  EXPECT_EQ(chat(over).text, "请求格式无效或内容超过大小上限。");
  // Only the payload of the exact size reached the gateway; the other calls so far were refused
  // before sending.
  EXPECT_EQ(fake.request_count(), 1u);
  // The number of paths is judged before the files themselves: none of these is managed media, yet
  // the count is what gets reported.
  std::string seven = R"(,"referencePaths":["/a","/b","/c","/d","/e","/f","/g"])";
  EXPECT_EQ(chat(R"({"mode":"chat"})", seven).text, "智能助手最多接受 6 张参考图。");
}

TEST_F(Chat, ReferenceImagesComeOnlyFromManagedMedia) {
  const std::string png = imaging::test::encode_png({.width = 2048, .height = 1024});
  ASSERT_TRUE(lumidra::test::write_file(assets / "a.png", png));
  ASSERT_TRUE(lumidra::test::write_file(home / "elsewhere.png", png));
  // This one scripted reply serves the three accepted calls of the test.
  fake.script("POST /v1/assistant/chat", {FakeReply::json(200, R"({"reply":"ok"})")});
  auto outside = chat(R"({"mode":"chat"})", R"(,"referencePaths":[")" + (home / "elsewhere.png").string() + R"("])");
  EXPECT_EQ(outside.text, "只能使用已导入或已生成的本地素材。");
  // The path is refused before anything is sent.
  EXPECT_EQ(fake.request_count(), 0u);
  jpeg_size = 3;
  auto inside = chat(R"({"mode":"chat"})", R"(,"referencePaths":[")" + (assets / "a.png").string() + R"("])");
  ASSERT_TRUE(inside.ok) << inside.text;
  auto body = json::parse_text(fake.requests().at(0).body).value();
  ASSERT_EQ(body.find("referenceImages")->size(), 1u);
  EXPECT_EQ(body.find("referenceImages")->items()[0].as_string().rfind("data:image/jpeg;base64,", 0), 0u);
  // No paths, no key.
  fake.clear_requests();
  ASSERT_TRUE(chat(R"({"mode":"chat"})", R"(,"referencePaths":[])").ok);
  // The log was emptied before this call, so at(0) is the request without references.
  EXPECT_EQ(fake.requests().at(0).body, R"({"mode":"chat"})");
  // The JPEG total: exactly 8 MiB passes, one byte more does not.
  jpeg_size = 4194304;
  // The same file named twice counts twice. At 4,194,304 bytes each, the two make 8,388,608,
  // exactly the limit; at 4,194,305 each they make 8,388,610 and are refused.
  std::string two = R"(,"referencePaths":[")" + (assets / "a.png").string() + R"(",")" + (assets / "a.png").string() + R"("])";
  EXPECT_TRUE(chat(R"({"mode":"chat"})", two).ok);
  jpeg_size = 4194305;
  EXPECT_EQ(chat(R"({"mode":"chat"})", two).text, "参考图总大小超过 8 MiB。");
}

// Collects six bits per character and emits a byte whenever eight are ready. For "TQ==" the values
// 19 and 16 give 12 bits; the upper eight are 77, the letter M, and the four left over are
// dropped.
std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    // Ends at the first character outside the alphabet, normally the "=" padding. A line break
    // would end it too, so the input must be one unbroken run.
    if (v < 0) break;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Older bits may remain in acc above the wanted byte; the mask removes them.
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

TEST_F(Chat, ReferenceImagesAreScaledToTheLongestSideAsJpeg) {
  // Puts the real converter in place, so that the scaling itself is tested.
  services.reference_jpeg = chat_reference_jpeg;
  ASSERT_TRUE(lumidra::test::write_file(assets / "wide.png", imaging::test::encode_png({.width = 2048, .height = 1024})));
  ASSERT_TRUE(lumidra::test::write_file(assets / "small.png", imaging::test::encode_png({.width = 1024, .height = 600})));
  fake.script("POST /v1/assistant/chat", {FakeReply::json(200, R"({"reply":"ok"})")});
  auto out = chat(R"({"mode":"chat"})", R"(,"referencePaths":[")" + (assets / "wide.png").string() + R"(",")" +
                                           (assets / "small.png").string() + R"("])");
  ASSERT_TRUE(out.ok) << out.text;
  auto body = json::parse_text(fake.requests().at(0).body).value();
  const json::Value* images = body.find("referenceImages");
  ASSERT_TRUE(images && images->size() == 2);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const auto& url : images->items()) {
    std::string_view text = url.as_string();
    ASSERT_EQ(text.rfind("data:image/jpeg;base64,", 0), 0u);
    // 23 is the length of the prefix checked just above.
    std::string jpeg = base64_decode(text.substr(23));
    ASSERT_EQ(imaging::sniff_image_format(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size())),
              imaging::ImageFormat::kJpeg);
    // The size is taken from the decoded picture, so the sent bytes must be a readable JPEG and
    // not merely begin like one.
    auto decoded = imaging::decode_image_bounded(std::string_view(jpeg));
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    sizes.emplace_back(decoded->width, decoded->height);
  }
  // 2048 x 1024 is halved to 1024 x 512, keeping its proportions; 1024 x 600 already has a longest
  // side of 1024 and stays as it is.
  EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1024, 512}, {1024, 600}}));
}

TEST_F(Chat, SilencePastTheIdleLimitIsAResumableBreak) {
  services.stream_idle_limit = std::chrono::milliseconds(300);
  FakeReply silent = stream({"data: {\"type\":\"stage\",\"stage\":\"thinking\"}\n\n"});
  // The silence lasts far longer than the 300 ms limit, so the limit has to act first.
  silent.hold_after = std::chrono::seconds(4);
  fake.script("POST /v1/assistant/chat", {silent});
  const auto start = std::chrono::steady_clock::now();
  auto out = chat(R"({"mode":"chat"})");
  EXPECT_EQ(out.text, kStreamIdleMessage);
  EXPECT_EQ(out.events, (std::vector<std::string>{R"({"stage":"thinking","type":"stage"})"}));
  // Returning within 3 s shows that the idle limit ended the wait and not the end of the 4 s hold.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Chat, CommentsRenewTheIdleDeadline) {
  // Five waits of 700 ms add up to 3.5 s, more than twice this limit, while each one stays below
  // it. If comments did not renew the deadline, it would pass before the result arrived.
  services.stream_idle_limit = std::chrono::milliseconds(1500);
  std::vector<Piece> pieces;
  for (int i = 0; i < 4; ++i) pieces.push_back({": ping\n", std::chrono::milliseconds(700)});
  pieces.push_back({kResultEvent, std::chrono::milliseconds(700)});
  fake.script("POST /v1/assistant/chat", {FakeReply::event_stream(pieces)});
  auto out = chat(R"({"mode":"chat"})");
  EXPECT_TRUE(out.ok) << out.text;
}

}  // namespace
}  // namespace lumidra::assistant
