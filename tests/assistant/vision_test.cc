// Reference description and learning analysis against the fake gateway.

#include <gtest/gtest.h>

#include "assistant/command_harness.h"
#include "support/files.h"

namespace lumidra::assistant {
namespace {

using lumidra::test::FakeReply;

class VisionCommands : public ::testing::Test, public test::CommandHarness {
 protected:
  // Writes a three-byte file in the private home. Three bytes make one base64 group, so the
  // harness converter sends it as AAAA.
  std::string local(const std::string& name) {
    std::string p = (home / name).string();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(lumidra::test::write_file(p, "xyz"));
    return p;
  }
};

TEST_F(VisionCommands, DescribeSources) {
  // This one reply serves every source in the loop. Its unknown key is ignored, and the spaces
  // around the analysis are kept.
  fake.script("POST /v1/vision/describe", {FakeReply::json(200, R"({"analysis":" 一只猫 ","x":[]})")});
  const std::string file = local("a.png");
  struct Case {
    std::string source;
    std::string sent;
  };
  const Case cases[] = {
      {"https://cdn.example.net/a.png", "https://cdn.example.net/a.png"},
      {"http://x", "http://x"},
      {"data:whatever", "data:whatever"},
      {file, "data:image/jpeg;base64,AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    fake.clear_requests();
    auto out = call("describe_reference", json::to_compact(json::Value::object({{"imageSource", std::string_view(c.source)}})));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, R"(" 一只猫 ")");
    auto seen = fake.requests().at(0);
    EXPECT_EQ(seen.body, json::to_compact(json::Value::object({{"image", std::string_view(c.sent)}})));
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  }
  // Upper-case schemes and "data" without its colon are paths.
  for (const char* source : {"HTTPS://cdn.example.net/a.png", "data", ""}) {
    auto out = call("describe_reference", json::to_compact(json::Value::object({{"imageSource", source}})));
    EXPECT_EQ(out.text, "读取本地图片失败：No such file or directory (os error 2)") << source;
  }
  // Two calls with the same source must still carry different idempotency keys, so the key does
  // not come from the content.
  fake.clear_requests();
  call("describe_reference", R"({"imageSource":"http://x"})");
  call("describe_reference", R"({"imageSource":"http://x"})");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].header("x-idempotency-key"), seen[1].header("x-idempotency-key"));
}

TEST_F(VisionCommands, DescribeReplies) {
  struct Case {
    FakeReply reply;
    std::string message;
  };
  // A blank analysis is an empty answer, but a missing one is a decoding failure. A known error
  // code replaces the status message. Otherwise the status is given with its standard phrase, and
  // 599, which has none, gets a placeholder.
  const Case cases[] = {
      {FakeReply::json(200, R"({"analysis":" \n"})"), "云端识图服务返回为空。"},
      {FakeReply::json(200, R"({"other":"x"})"), "解析云端识图响应失败：error decoding response body"},
      {FakeReply::text(500, "oops"), "云端识图服务返回 HTTP 500 Internal Server Error。请稍后重试或联系管理员。"},
      {FakeReply::json(500, R"({"error":{"code":"LLM_BILLING_UNAVAILABLE"}})"),
       "文字用量结算暂不可用，请稍后核对本次结果，避免重复发送。"},
      {FakeReply::json(599, "{}"), "云端识图服务返回 HTTP 599 <unknown status code>。请稍后重试或联系管理员。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.script("POST /v1/vision/describe", {c.reply});
    EXPECT_EQ(call("describe_reference", R"({"imageSource":"http://x"})").text, c.message);
  }
  // The connection breaks with no reply at all. Only the start of the message is compared, since
  // the rest describes the network error.
  FakeReply dropped;
  dropped.drop = true;
  fake.script("POST /v1/vision/describe", {dropped});
  EXPECT_EQ(call("describe_reference", R"({"imageSource":"http://x"})").text.rfind("云端识图请求失败：", 0), 0u);
}

TEST_F(VisionCommands, Learning) {
  // No image and five images are both refused, so one to four are allowed.
  EXPECT_EQ(call("analyze_learning", R"({"imageSources":[],"brief":"","prompt":"","standardRules":[],"standardName":""})").text,
            "学习案例没有可分析的图片。");
  EXPECT_EQ(call("analyze_learning",
                 R"({"imageSources":["a","b","c","d","e"],"brief":"","prompt":"","standardRules":[],"standardName":""})")
                .text,
            "深度学习最多支持 4 张图片。");
  // The count is judged first, before a source is converted or a request sent.
  EXPECT_TRUE(converted.empty());
  EXPECT_EQ(fake.request_count(), 0u);

  fake.script("POST /v1/learning/analyze", {FakeReply::json(200, R"({"summary":" s "})")});
  const std::string a = local("a.png"), b = local("b.png"), c = local("c.png");
  // Uses the full four images and mixes a remote address with local files. The body below must
  // keep their order, pass the address through unchanged and join the two rules with a line feed.
  json::Value args = json::Value::object({{"imageSources", json::Value::array({"https://r.example/1.png", std::string_view(a),
                                                                                std::string_view(b), std::string_view(c)})},
                                          {"brief", "B"},
                                          {"prompt", "P"},
                                          {"standardRules", json::Value::array({"A", "B"})},
                                          {"standardName", ""}});
  auto out = call("analyze_learning", json::to_compact(args));
  ASSERT_TRUE(out.ok) << out.text;
  // Only the summary came back. The other fields are filled with empty strings or lists, so the
  // caller finds the full set of keys, and the summary keeps its spaces.
  EXPECT_EQ(out.text, R"({"reversePrompt":"","summary":" s ","additions":[],"removals":[],"notes":"","suggestions":[]})");
  EXPECT_EQ(fake.requests().at(0).body,
            R"({"brief":"B","images":["https://r.example/1.png","data:image/jpeg;base64,AAAA","data:image/jpeg;base64,AAAA","data:image/jpeg;base64,AAAA"],"prompt":"P","standardName":"","standardRules":"A\nB"})");

  // Fields that are present replace those defaults, whatever their order in the reply.
  fake.script("POST /v1/learning/analyze", {FakeReply::json(200, R"({"summary":"s","suggestions":["x","y"],"notes":"n"})")});
  EXPECT_EQ(call("analyze_learning", json::to_compact(args)).text,
            R"({"reversePrompt":"","summary":"s","additions":[],"removals":[],"notes":"n","suggestions":["x","y"]})");
  struct Case {
    FakeReply reply;
    std::string message;
  };
  // A list that is null is a decoding failure, although leaving it out is fine as shown above. A
  // summary of spaces counts as empty.
  const Case cases[] = {
      {FakeReply::json(200, R"({"summary":"s","suggestions":null})"), "解析深度学习响应失败：error decoding response body"},
      {FakeReply::json(200, R"({"summary":"  "})"), "深度学习服务返回为空。"},
      {FakeReply::json(404, "{}"), "深度学习服务返回 HTTP 404 Not Found，请稍后重试或联系管理员。"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.message);
    fake.script("POST /v1/learning/analyze", {cs.reply});
    EXPECT_EQ(call("analyze_learning", json::to_compact(args)).text, cs.message);
  }
  // The first source that fails decides, in list order.
  converted.clear();
  json::Value bad = args;
  bad.set("imageSources", json::Value::array({std::string_view(a), "/nope/1.png", "/nope/2.png"}));
  EXPECT_EQ(call("analyze_learning", json::to_compact(bad)).text, "读取本地图片失败：No such file or directory (os error 2)");
  // The good file is converted, and the first missing one is recorded before its read fails. The
  // second missing path is absent because the work stops at the first failure, and a command that
  // converted sources in parallel or out of order could break this.
  EXPECT_EQ(converted, (std::vector<std::string>{a, "/nope/1.png"}));
}

}  // namespace
}  // namespace lumidra::assistant
