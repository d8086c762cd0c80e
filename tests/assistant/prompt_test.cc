// The prompt writers and the standards assistant, as pieces and as commands
// against the fake gateway.

#include <gtest/gtest.h>

#include "assistant/command_harness.h"
#include "assistant/prompt_writer.h"
#include "assistant/standards.h"
#include "common/uuid.h"
#include "support/files.h"

namespace lumidra::assistant {
namespace {

using lumidra::test::FakeReply;

// Joins the test fixture to the harness, so each test starts with its own gateway, secrets and
// request log.
class PromptCommands : public ::testing::Test, public test::CommandHarness {};

TEST_F(PromptCommands, HostedRequestAndReply) {
  // The keys come in another order and with an unknown one. The command's reply has its own fixed
  // order, drops the extra key, accepts an empty negative and keeps the spaces around the prompt.
  fake.script("POST /v1/brain/prompt", {FakeReply::json(200, R"({"negative":"","prompt":" p ","extra":1})")});
  auto out = call("brain_write_prompt", R"({"description":"猫 ","styleHint":"s","targetLength":500})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, R"({"prompt":" p ","negative":"","model":"平台托管","costHint":"内测期间由平台统一结算。"})");
  ASSERT_EQ(fake.request_count(), 1u);
  auto seen = fake.requests()[0];
  // The description keeps its trailing space, and no temperature key is sent when the caller gave
  // none.
  EXPECT_EQ(seen.body, R"({"description":"猫 ","styleHint":"s","targetLength":500})");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  auto key = seen.header("x-idempotency-key");
  ASSERT_TRUE(key);
  EXPECT_TRUE(is_canonical_uuid_text(*key) && is_uuid_v4_text(*key)) << *key;

  for (const char* t : {"0", "1", "0.25"}) {
    SCOPED_TRACE(t);
    // Clearing makes at(0) below the request of this round. The reply scripted at the top must go
    // on answering, since no new one is set here.
    fake.clear_requests();
    ASSERT_TRUE(call("brain_write_prompt", std::string(R"({"description":"d","styleHint":"s","targetLength":100,"temperature":)") + t + "}").ok);
    // The temperature is sent as a floating-point number, so the whole values 0 and 1 go out as
    // 0.0 and 1.0. Both ends of the range are accepted.
    std::string expected = std::string(t) == "0" ? "0.0" : std::string(t) == "1" ? "1.0" : "0.25";
    EXPECT_EQ(fake.requests().at(0).body, R"({"description":"d","styleHint":"s","targetLength":100,"temperature":)" + expected + "}");
  }
}

TEST_F(PromptCommands, RefusedBeforeAnythingIsSent) {
  // A length must pass both the range and the step of 100: 150 is in range but off the step, 1100
  // is on the step but too long, and 0 is on the step but too short.
  for (const char* length : {"0", "99", "150", "1001", "1100"}) {
    auto out = call("brain_write_prompt", std::string(R"({"description":"d","styleHint":"s","targetLength":)") + length + "}");
    EXPECT_EQ(out.text, "提示词长度必须是 100 到 1000 之间、每 100 字一档的值。") << length;
  }
  for (const char* t : {"-0.1", "1.5"}) {
    auto out = call("brain_write_prompt", std::string(R"({"description":"d","styleHint":"s","targetLength":100,"temperature":)") + t + "}");
    EXPECT_EQ(out.text, "变化程度必须为 0 到 1。") << t;
  }
  // Both loops together must have sent nothing, which shows that length and temperature are
  // checked before the request is made.
  EXPECT_EQ(fake.request_count(), 0u);
  // A negative length must fail too, but which message it gives is left open here.
  EXPECT_FALSE(call("brain_write_prompt", R"({"description":"d","styleHint":"s","targetLength":-100})").ok);
}

TEST_F(PromptCommands, HostedReplies) {
  struct Case {
    FakeReply reply;
    std::string message;
  };
  // A blank prompt counts as an empty answer, while a missing or null negative makes the whole
  // reply unreadable. Known error codes choose their own text. For a validation error the path
  // parts are joined with dots, array index included, and the path "secret" is left out of the
  // message. A request id is appended when the error carries one.
  const Case cases[] = {
      {FakeReply::json(200, R"({"prompt":"  ","negative":"n"})"), "云端提示词服务返回为空。"},
      {FakeReply::json(200, R"({"prompt":"p"})"), "云端提示词响应解析失败。"},
      {FakeReply::json(200, R"({"prompt":"p","negative":null})"), "云端提示词响应解析失败。"},
      {FakeReply::json(402, R"({"error":{"code":"LLM_INSUFFICIENT_BALANCE"}})"), "图币余额不足，无法发起本次文字服务，请充值后再试。"},
      {FakeReply::json(422, R"({"error":{"code":"VALIDATION_ERROR","paths":[["context","availableModels",0,"id"],["secret"]]}})"),
       "写词输入格式被后台拒绝（HTTP 422）。 字段：context.availableModels.0.id"},
      {FakeReply::json(429, R"({"error":{"code":"PROMPT_UPSTREAM_RATE_LIMITED","requestId":"req-1"}})"),
       "写词模型限流，请稍后重试。（HTTP 429） 请求号：req-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Scripting the route again before each call sets the reply for this case.
    fake.script("POST /v1/brain/prompt", {c.reply});
    EXPECT_EQ(call("brain_write_prompt", R"({"description":"d","styleHint":"s","targetLength":300})").text, c.message);
  }
  // The same validation code without paths reads differently when the request carried a
  // temperature: the message then adds PROMPT_SCHEMA_REJECTED.
  fake.script("POST /v1/brain/prompt", {FakeReply::json(422, R"({"error":{"code":"VALIDATION_ERROR"}})")});
  EXPECT_EQ(call("brain_write_prompt", R"({"description":"d","styleHint":"s","targetLength":300,"temperature":0.5})").text,
            "写词输入格式被后台拒绝（HTTP 422，PROMPT_SCHEMA_REJECTED）。");
}

TEST(ConfiguredPrompt, RequestShape) {
  config::ApiCredential brain{"https://api.example.net/v1//", "sk", "deepseek-chat"};
  std::string body = json::to_compact(configured_prompt_body(brain, "d", "s", 500, 0.8));
  // rfind with position 0 is a prefix test. Object keys are written in alphabetical order, so
  // max_tokens opens the body and content precedes role. Only the start, the length phrase and the
  // tail are pinned, which leaves the rest of the system text free to change.
  EXPECT_EQ(body.rfind(R"({"max_tokens":1200,"messages":[{"content":"你是专业的 AI 图像提示词工程师。)", 0), 0u) << body;
  EXPECT_NE(body.find("prompt 长度控制在约 500 字"), std::string::npos);
  EXPECT_NE(body.find(R"(,"role":"system"},{"content":"需求：d\n风格要点：s","role":"user"}],"model":"deepseek-chat","response_format":{"type":"json_object"},"temperature":0.8})"),
            std::string::npos)
      << body;
  // Surrounding spaces and any number of trailing slashes are removed before the path is added, so
  // all three spellings give one URL.
  for (const char* base : {"https://a.example/v1", "https://a.example/v1/", " https://a.example/v1// "})
    EXPECT_EQ(configured_prompt_url(base), "https://a.example/v1/chat/completions");
}

TEST(ConfiguredPrompt, Answers) {
  config::ApiCredential brain{"https://a.example", "sk", "m"};
  // Wraps the text as a chat completion and folds the outcome into one string, either the four
  // fields joined by bars or the error message, so one comparison checks everything.
  auto reply = [&](const std::string& content) {
    json::Value body = json::Value::object(
        {{"choices", json::Value::array({json::Value::object({{"message", json::Value::object({{"content", content}})}})})}});
    auto r = read_configured_prompt(json::to_compact(body), brain);
    return r.ok() ? r->prompt + "|" + r->negative + "|" + r->model + "|" + r->cost_hint : r.message();
  };
  const std::string dflt(kDefaultNegativePrompt);
  EXPECT_EQ(reply(R"({"prompt":" p ","negative":" n "})"), "p|n|m|费用以服务商账单为准。");
  // A negative that is missing, a number or null falls back to the default text. A blank string is
  // different: it counts as given and is trimmed to nothing.
  EXPECT_EQ(reply(R"({"prompt":"p"})"), "p|" + dflt + "|m|费用以服务商账单为准。");
  EXPECT_EQ(reply(R"({"prompt":"p","negative":7})"), "p|" + dflt + "|m|费用以服务商账单为准。");
  EXPECT_EQ(reply(R"({"prompt":"p","negative":null})"), "p|" + dflt + "|m|费用以服务商账单为准。");
  EXPECT_EQ(reply(R"({"prompt":"p","negative":" "})"), "p||m|费用以服务商账单为准。");
  // Valid JSON that holds no prompt string is reported as an empty prompt. Text that does not
  // parse gets the other message, and that includes JSON inside a code fence, because fences are
  // not stripped.
  EXPECT_EQ(reply(R"(["p"])"), "大脑返回的提示词为空。");
  EXPECT_EQ(reply(R"({"prompt":3})"), "大脑返回的提示词为空。");
  EXPECT_EQ(reply("a prompt in prose").rfind("大脑未返回有效 JSON：", 0), 0u);
  EXPECT_EQ(reply("```json\n{\"prompt\":\"p\"}\n```").rfind("大脑未返回有效 JSON：", 0), 0u);
  const std::string refusal =
      "智能提示词服务返回了聊天模型拒答，未将该内容发送给生图模型。请在设置中检查 DeepSeek 的服务地址、模型和权限。";
  // The refusal test ignores letter case and also knows Chinese wording. Naming a language model
  // is not enough by itself, as the prompt about fans shows.
  EXPECT_EQ(reply(R"({"prompt":"As a Language Model I CANNOT GENERATE that"})"), refusal);
  EXPECT_EQ(reply(R"({"prompt":"作为语言模型，我无法生成"})"), refusal);
  EXPECT_EQ(reply(R"({"prompt":"language model fans"})"), "language model fans|" + dflt + "|m|费用以服务商账单为准。");
  // With a curly apostrophe the sentence is not taken for a refusal and comes back as a normal
  // prompt. Comparing its first five characters is enough to tell the two outcomes apart.
  EXPECT_EQ(reply("{\"prompt\":\"a language model can\u2019t generate\"}").substr(0, 5), "a lan");
  // An empty choices list ends in the message for invalid JSON, whereas a null content already
  // fails while the response itself is being read.
  auto empty = read_configured_prompt(R"({"choices":[]})", brain);
  EXPECT_EQ(empty.message().rfind("大脑未返回有效 JSON：", 0), 0u);
  EXPECT_EQ(read_configured_prompt(R"({"choices":[{"message":{"content":null}}]})", brain).message().rfind("解析大脑响应失败：", 0), 0u);
}

TEST(PromptPieces, DegreeAndImages) {
  // The default stands in only for an absent value. An explicit 0.0 must survive and not be
  // mistaken for "not set".
  EXPECT_EQ(*check_change_degree(std::nullopt, 0.7), 0.7);
  EXPECT_EQ(*check_change_degree(0.0, 0.7), 0.0);
  // NaN compares false with both bounds, so a check that only asks whether the value is too low or
  // too high would let it through.
  EXPECT_FALSE(check_change_degree(std::numeric_limits<double>::quiet_NaN(), 0.7).ok());
  // Eight images decoding to exactly 8 MiB in all pass; one byte more does not.
  auto url_of = [](std::size_t decoded) {
    // Builds base64 text that decodes to an exact size: round up to groups of three bytes, write
    // four characters for each, then pad. One leftover byte needs two equals signs, two leftover
    // bytes need one.
    std::size_t groups = (decoded + 2) / 3;
    std::string b64(groups * 4, 'A');
    if (decoded % 3 == 1) b64.replace(b64.size() - 2, 2, "==");
    if (decoded % 3 == 2) b64.back() = '=';
    return "data:image/jpeg;base64," + b64;
  };
  // Eight times 1048576 is 8388608 bytes, exactly 8 MiB.
  std::vector<std::string> eight(8, url_of(1048576));
  EXPECT_TRUE(check_prompt_images(eight).ok());
  // 1048576 and 1048577 bytes both take 349526 groups, so the two URLs are equally long and differ
  // only in padding. The check must therefore subtract the padding to notice the extra byte.
  eight.back() = url_of(1048577);
  EXPECT_EQ(check_prompt_images(eight).message(),
            "参考图数量符合，但解码后总大小超过本次提示词上限（8 MiB）。请移除或替换较大图片、降低分辨率后重试。");
  // The list holds a text URL beside one with no payload, and the wrong kind is what gets
  // reported.
  EXPECT_EQ(check_prompt_images({"data:image/", "data:text/plain;base64,QQ=="}).message(), "参考图必须是图片 data URL。");
  // Three characters are not a whole base64 group, so the size cannot be worked out. The next URL
  // has no comma and thus no payload to measure.
  EXPECT_EQ(check_prompt_images({"data:image/png;base64,QQ="}).message(), "参考图数据格式无法计量。");
  EXPECT_EQ(check_prompt_images({"data:image/x"}).message(), "参考图数据格式无法计量。");
}

TEST_F(PromptCommands, Multimodal) {
  std::vector<std::string> refs;
  for (int i = 0; i < 10; ++i) {
    refs.push_back((home / ("r" + std::to_string(i) + ".png")).string());
    // Six bytes each, which the harness converter turns into eight letters A.
    ASSERT_TRUE(lumidra::test::write_file(refs.back(), "abcdef"));
  }
  auto args = [](const std::vector<std::string>& paths, const std::string& extra = "") {
    json::Value list = json::Value::array();
    for (const auto& p : paths) list.push_back(std::string_view(p));
    return R"({"description":"d","styleHint":"s","targetLength":200,"referencePaths":)" + json::to_compact(list) + extra + "}";
  };
  // The message works out the surplus, 10 - 9 = 1. An empty list is refused with the same text and
  // a surplus of 0.
  EXPECT_EQ(call("multimodal_write_prompt", args(refs)).text,
            "多模态提示词最多支持 9 张参考图，当前共 10 张，请减少 1 张后重试。");
  EXPECT_EQ(call("multimodal_write_prompt", args({})).text,
            "多模态提示词最多支持 9 张参考图，当前共 0 张，请减少 0 张后重试。");
  EXPECT_EQ(call("multimodal_write_prompt", args({refs[0]}, R"(,"temperature":1.5)")).text, "变化程度必须为 0 到 1。");
  // The image count and the temperature are judged before any file is touched, so the converter
  // has not run yet.
  EXPECT_TRUE(converted.empty());
  // The length is judged only after the images: a missing image is reported first.
  EXPECT_EQ(call("multimodal_write_prompt",
                 R"({"description":"d","styleHint":"s","targetLength":150,"referencePaths":[")" + (home / "none.png").string() + R"("]})").text,
            "读取本地图片失败：No such file or directory (os error 2)");
  // With a readable image the same bad length of 150 is now reached and reported, still without a
  // request.
  EXPECT_EQ(call("multimodal_write_prompt",
                 R"({"description":"d","styleHint":"s","targetLength":150,"referencePaths":[")" + refs[0] + R"("]})").text,
            "提示词长度必须是 100 到 1000 之间、每 100 字一档的值。");
  EXPECT_EQ(fake.request_count(), 0u);

  fake.script("POST /v1/brain/multimodal-prompt", {FakeReply::json(200, R"({"prompt":" p"})")});
  auto out = call("multimodal_write_prompt", args({refs[0], refs[1]}, R"(,"temperature":1)"));
  ASSERT_TRUE(out.ok) << out.text;
  // A missing negative becomes an empty string on this route, while the plain prompt route above
  // treats it as unreadable.
  EXPECT_EQ(out.text, R"({"negative":"","prompt":" p"})");
  EXPECT_EQ(fake.requests().at(0).body,
            R"({"description":"d","referenceImages":["data:image/jpeg;base64,AAAAAAAA","data:image/jpeg;base64,AAAAAAAA"],"styleHint":"s","targetLength":200,"temperature":1.0})");
  fake.script("POST /v1/brain/multimodal-prompt", {FakeReply::json(200, R"({"prompt":" ","negative":"n"})")});
  EXPECT_EQ(call("multimodal_write_prompt", args({refs[0]})).text, "云端多模态提示词服务返回为空。");
  fake.script("POST /v1/brain/multimodal-prompt", {FakeReply::json(422, R"({"error":{"code":"VALIDATION_ERROR"}})")});
  // The extra code again depends on the request: the same reply names it when a temperature was
  // sent and not otherwise.
  EXPECT_NE(call("multimodal_write_prompt", args({refs[0]}, R"(,"temperature":0.3)")).text.find("PROMPT_SCHEMA_REJECTED"),
            std::string::npos);
  EXPECT_EQ(call("multimodal_write_prompt", args({refs[0]})).text.find("PROMPT_SCHEMA_REJECTED"), std::string::npos);
  // A repeated key makes the reply unreadable; neither of the two values is picked.
  fake.script("POST /v1/brain/multimodal-prompt", {FakeReply::json(200, R"({"prompt":"p","prompt":"q"})")});
  EXPECT_EQ(call("multimodal_write_prompt", args({refs[0]})).text, "云端多模态提示词响应解析失败。");
}

TEST_F(PromptCommands, StandardsAssistant) {
  // An instruction of nothing but white space is refused before any request is made.
  EXPECT_EQ(call("modify_standard", R"({"currentRules":["a"],"instruction":" \t\n"})").text, "请先填写修改指令。");
  EXPECT_EQ(fake.request_count(), 0u);
  // The text is cut at CRLF, at a lone CR and at LF. Lines are trimmed and blank ones dropped, but
  // repeats stay, so "one" appears twice in the result.
  fake.script("POST /v1/standards/modify",
              {FakeReply::json(200, R"({"standards":"  one \r\ntwo\rthree\n\n   \n  one\n","x":1})")});
  auto out = call("modify_standard", R"({"currentRules":["a ","","b\nc"],"instruction":"  加上 光线  "})");
  EXPECT_EQ(out.text, R"(["one","two","three","one"])");
  // Rules are joined with line feeds exactly as given, so the trailing space and the empty rule
  // both survive. Only the instruction is trimmed, and its inner space is kept.
  EXPECT_EQ(fake.requests().at(0).body, R"({"instruction":"加上 光线","standards":"a \n\nb\nc"})");
  struct Case {
    FakeReply reply;
    std::string message;
  };
  // A known error code wins over the status text. HTML bodies and the 302 fall back to the message
  // with the HTTP number, so the redirect counts as a failure. The last case carries a known code
  // too, but behind more than 16400 bytes of body it is no longer recognised.
  const Case cases[] = {
      {FakeReply::json(200, R"({"standards":" \r\n "})"), "云端规范修改服务返回为空。"},
      {FakeReply::json(200, R"({"standards":null})"), "云端规范修改响应解析失败。"},
      {FakeReply::json(200, R"({"standards":["a"]})"), "云端规范修改响应解析失败。"},
      {FakeReply::text(200, "not json"), "云端规范修改响应解析失败。"},
      {FakeReply::json(500, R"({"error":{"code":"LLM_EMPTY_ANSWER"}})"), "模型没有返回最终答案，请检查模型与思考模式配置。"},
      {FakeReply::text(500, "<html>down</html>", "text/html"), "云端规范修改服务暂时不可用（HTTP 500）。请稍后重试。"},
      {FakeReply::json(302, "{}"), "云端规范修改服务暂时不可用（HTTP 302）。请稍后重试。"},
      {FakeReply::json(500, R"({"error":{"code":"LLM_EMPTY_ANSWER"},"pad":")" + std::string(16400, 'x') + "\"}"),
       "云端规范修改服务暂时不可用（HTTP 500）。请稍后重试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.script("POST /v1/standards/modify", {c.reply});
    EXPECT_EQ(call("modify_standard", R"({"currentRules":[],"instruction":"x"})").text, c.message);
  }
  fake.clear_requests();
  fake.script("POST /v1/standards/summary", {FakeReply::json(200, R"({"summary":"\n 概要\n第二行 \n"})")});
  // The outer white space goes and the inner line break stays. The result is a JSON string, hence
  // the quotes and the escaped break.
  EXPECT_EQ(call("summarize_standard", R"({"rules":[]})").text, R"("概要\n第二行")");
  EXPECT_EQ(call("summarize_standard", R"({"rules":["a","b"]})").text, R"("概要\n第二行")");
  auto seen = fake.requests();
  EXPECT_EQ(seen.at(0).body, R"({"focus":"","standards":""})");
  EXPECT_EQ(seen.at(1).body, R"({"focus":"","standards":"a\nb"})");
  // Each call gets a new idempotency key.
  EXPECT_NE(seen.at(0).header("x-idempotency-key"), seen.at(1).header("x-idempotency-key"));
  // U+3000, the ideographic space, counts as white space, so this summary is empty.
  fake.script("POST /v1/standards/summary", {FakeReply::json(200, R"({"summary":"\u3000"})")});
  EXPECT_EQ(call("summarize_standard", R"({"rules":[]})").text, "云端规范简介服务返回为空。");
}

}  // namespace
}  // namespace lumidra::assistant
