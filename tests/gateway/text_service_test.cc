// The text-service POST against the fake, and its error tables.

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "gateway/host_check.h"
#include "gateway/text_service.h"

namespace lumidra::gateway {
namespace {

using test::FakeGateway;
using test::FakeReply;

// Checks the text-service POST from payload to user-facing message, and the pure helpers behind
// it. The fixture ties a fake gateway and an in-memory secret store into one GatewayServices, and
// post() sends JSON text through post_text_service. The cases follow the order of its checks:
// credential, request id, host, transport, then the reply or its error code. The later tests call
// the message, path, size and pointer helpers directly at their limits. Payloads go through
// parse(), which expects valid JSON because it takes the value without checking for failure.
json::Value parse(std::string_view text) { return json::parse_text(text).value(); }

class TextServiceTest : public ::testing::Test {
 protected:
  // The body runs once all members exist, although they are declared further down. services keeps
  // a pointer to secrets, so a token changed later in a test takes effect on the next post().
  TextServiceTest() {
    secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
    services.net = fake.environment();
    services.secrets = &secrets;
  }
  // base can be replaced to test how the address is joined; the final 30 is the timeout in
  // seconds.
  Result<json::Value> post(std::string_view path, std::string_view label, std::string_view payload,
                           std::string base = config::builtin_gateway_url()) {
    return post_text_service(services, base, path, label, parse(payload), 30);
  }
  test::ScopedEnv p1{"HTTPS_PROXY", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"ALL_PROXY", std::nullopt},
      p4{"all_proxy", std::nullopt};
  FakeGateway fake;
  config::MemorySecretStore secrets;
  GatewayServices services;
};

TEST_F(TextServiceTest, PostsJsonWithBearerAndRequestId) {
  fake.script("POST /v1/brain/prompt", {FakeReply::json(200, R"({"prompt":"p"})")});
  auto r = post("/v1/brain/prompt", "云端提示词", R"({"requestId":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","x":1})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ((*r)["prompt"].as_string(), "p");
  ASSERT_EQ(fake.request_count(), 1u);
  auto seen = fake.requests()[0];
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // The key is the requestId in plain form, lower case and without braces, while the body below
  // keeps the caller's spelling untouched.
  EXPECT_EQ(seen.header("x-idempotency-key"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(seen.body, R"({"requestId":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","x":1})");
}

TEST_F(TextServiceTest, RequestIdForms) {
  fake.script("POST /v1/standards/summary", {FakeReply::json(200, "{}")});
  // Upper case, no hyphens and the urn:uuid prefix all name the same UUID, so a repeat written in
  // another form still carries the same key.
  for (const char* id : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(id);
    fake.clear_requests();
    ASSERT_TRUE(post("/v1/standards/summary", "云端规范简介", std::string(R"({"requestId":")") + id + "\"}").ok());
    EXPECT_EQ(fake.requests().at(0).header("x-idempotency-key"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  // A requestId that is present but is a number, null or no UUID is refused. It is not replaced by
  // a fresh id, which would hide the caller's mistake and lose the link to an earlier request.
  for (const char* bad : {R"({"requestId":5})", R"({"requestId":null})", R"({"requestId":"hello"})"}) {
    SCOPED_TRACE(bad);
    fake.clear_requests();
    auto r = post("/v1/standards/summary", "云端规范简介", bad);
    EXPECT_EQ(r.message(), "文字请求标识无效，请重新发起请求。");
    EXPECT_EQ(fake.request_count(), 0u);
  }
}

TEST_F(TextServiceTest, FreshIdsAndNoIdOutsideTextEndpoints) {
  fake.script("POST /v1/brain/prompt", {FakeReply::json(200, "{}")});
  fake.script("POST /v1/skill-runs", {FakeReply::json(200, "{}")});
  fake.script("POST /v1/model3d/jobs", {FakeReply::json(200, "{}")});
  // Without a requestId each call gets its own random version 4 UUID, so two separate requests are
  // never taken for one.
  ASSERT_TRUE(post("/v1/brain/prompt", "云端提示词", "{}").ok());
  ASSERT_TRUE(post("/v1/brain/prompt", "云端提示词", "{}").ok());
  ASSERT_TRUE(post("/v1/skill-runs", "技能运行记录", R"({"requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})").ok());
  // "x" is no UUID, yet the call succeeds: this path sends no key, so the field is not checked.
  ASSERT_TRUE(post("/v1/model3d/jobs", "3D 建模", R"({"requestId":"x"})").ok());
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Asserted first because the header is optional and is dereferenced below.
  ASSERT_TRUE(seen[0].header("x-idempotency-key"));
  ASSERT_TRUE(seen[1].header("x-idempotency-key"));
  EXPECT_NE(*seen[0].header("x-idempotency-key"), *seen[1].header("x-idempotency-key"));
  EXPECT_TRUE(is_uuid_v4_text(*seen[0].header("x-idempotency-key")));
  EXPECT_FALSE(seen[2].header("x-idempotency-key"));
  EXPECT_FALSE(seen[3].header("x-idempotency-key"));
}

TEST_F(TextServiceTest, MissingCredentialComesFirstAndBeforeAnyLookup) {
  secrets.fail_open("no bus");
  // The payload also has a bad requestId, so the credential message shows which check runs first.
  auto r = post("/v1/brain/prompt", "云端提示词", R"({"requestId":5})");
  EXPECT_EQ(r.message(), std::string(kMissingCredentialMessage));
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(TextServiceTest, HostRefusalIsReturnedUnchanged) {
  // One private address among the results is enough to block the host, even though the other one
  // is acceptable. No peer is dialled at all.
  fake.resolver()->set(FakeGateway::gateway_host(), {"198.51.100.7", "10.0.0.1"});
  auto r = post("/v1/brain/prompt", "云端提示词", "{}");
  EXPECT_EQ(r.message(), "地址解析到内网/本机，已阻止。");
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(fake.addresses()->peers().size(), 0u);
}

TEST_F(TextServiceTest, TrailingSlashesAndEmptyReply) {
  fake.script("POST /v1/skill-runs", {FakeReply::json(200, "")});
  // The extra slashes are dropped before joining, so the path arrives as "/v1/skill-runs". The
  // empty 200 body is not JSON, so a successful status still ends in a parse error.
  auto r = post("/v1/skill-runs", "技能运行记录", "{}", std::string(config::builtin_gateway_url()) + "///");
  EXPECT_EQ(r.message(), "技能运行记录响应解析失败。");
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/v1/skill-runs");
}

TEST_F(TextServiceTest, ErrorMapping) {
  // The pad alone is 16384 bytes and the JSON around it takes the body past that. Had the body
  // been read, its code would give the balance message; the 429 text shows that it counts as null.
  const std::string big_body = R"({"error":{"code":"LLM_INSUFFICIENT_BALANCE","pad":")" + std::string(16384, 'x') + "\"}}";
  // Each row fixes which table supplies the message. Billing codes come first, but only on paths
  // that carry a request id: /v1/skill-runs with the same 402 and code gets the general text.
  // Next, model codes count on model endpoints and prompt codes on prompt endpoints, and a code
  // from the other group falls back to the status text. VALIDATION_ERROR has its own wording only
  // with a 422, and there Retry-After and the request number are left out.
  struct Case {
    const char* name;
    const char* path;
    const char* label;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* payload;
    std::string message;
  } cases[] = {
      {"billing wins over model", "/v1/standards/modify", "云端规范修改", 402,
       R"({"error":{"code":"LLM_INSUFFICIENT_BALANCE"}})", {}, "{}",
       "图币余额不足，无法发起本次文字服务，请充值后再试。"},
      {"billing wins over prompt", "/v1/brain/prompt", "云端提示词", 409,
       R"({"error":{"code":"LLM_REQUEST_IN_PROGRESS"}})", {}, "{}",
       "这条请求仍在处理中，请稍后查看结果，不要重复发送。"},
      {"no billing without request id", "/v1/skill-runs", "技能运行记录", 402,
       R"({"error":{"code":"LLM_INSUFFICIENT_BALANCE"}})", {}, "{}",
       "技能运行记录服务暂时不可用（HTTP 402）。请稍后重试。"},
      {"model table", "/v1/standards/summary", "云端规范简介", 502, R"({"error":{"code":"LLM_MODEL_TIMEOUT"}})", {},
       "{}", "模型响应超时，请缩短需求或调整思考模式后重试。"},
      {"prompt code on model endpoint", "/v1/standards/summary", "云端规范简介", 500,
       R"({"error":{"code":"PROMPT_REFUSED"}})", {}, "{}", "云端规范简介服务暂时不可用（HTTP 500）。请稍后重试。"},
      {"model code on prompt endpoint", "/v1/brain/prompt", "云端提示词", 503,
       R"({"error":{"code":"LLM_MODEL_TIMEOUT"}})", {}, "{}", "写词服务未配置或正在维护，请稍后重试或联系管理员。（HTTP 503）"},
      {"prompt code", "/v1/brain/multimodal-prompt", "云端多模态提示词", 500,
       R"({"error":{"code":"PROMPT_REFUSED","requestId":"req-1"}})", {{"Retry-After", "+5"}}, "{}",
       "模型未能完成此需求，请调整需求或参考素材后重试。（HTTP 500） 请等待 5 秒。 请求号：req-1"},
      {"body over cap is null", "/v1/brain/prompt", "云端提示词", 429, big_body, {}, "{}",
       "帮写请求过于频繁，请稍后重试。（HTTP 429）"},
      {"not json is null", "/v1/vision/describe", "云端识图", 500, "<html>", {}, "{}",
       "云端识图服务暂时不可用（HTTP 500）。请稍后重试。"},
      {"validation", "/v1/brain/prompt", "云端提示词", 422,
       R"({"error":{"code":"VALIDATION_ERROR","requestId":"r","paths":[["messages",0,"content"],["secret"]]}})",
       {{"Retry-After", "5"}}, "{}", "写词输入格式被后台拒绝（HTTP 422）。 字段：messages.0.content"},
      {"validation with temperature", "/v1/brain/prompt", "云端提示词", 422,
       R"({"error":{"code":"VALIDATION_ERROR"}})", {}, R"({"temperature":null})",
       "写词输入格式被后台拒绝（HTTP 422，PROMPT_SCHEMA_REJECTED）。"},
      {"validation code with other status", "/v1/brain/prompt", "云端提示词", 400,
       R"({"error":{"code":"VALIDATION_ERROR"}})", {}, "{}", "写词请求结果尚未确认，请确认后重试。（HTTP 400）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply reply = FakeReply::json(c.status, c.body);
    // Set after json() because the rows with Retry-After need it on the reply itself.
    reply.headers = c.headers;
    fake.script(std::string("POST ") + c.path, {reply});
    auto r = post(c.path, c.label, c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST_F(TextServiceTest, TransportFailures) {
  FakeReply slow = FakeReply::json(200, "{}");
  slow.delay = std::chrono::milliseconds(1600);
  fake.script("POST /v1/brain/prompt", {slow});
  auto timed_out = post_text_service(services, config::builtin_gateway_url(), "/v1/brain/prompt", "云端提示词",
                                     parse("{}"), 1);
  EXPECT_EQ(timed_out.message(), "云端提示词请求超时，请稍后重试。");
  // Unlike hosted_get, the POST is not repeated after a timeout, since the first one may already
  // have been processed.
  EXPECT_EQ(fake.request_count(), 1u);
  fake.addresses()->route(FakeGateway::kGatewayAddress, test::closed_loopback_port());
  EXPECT_EQ(post("/v1/brain/prompt", "云端提示词", "{}").message(), "云端提示词连接失败，请检查网络或代理后重试。");
  // The route still leads to a closed port, yet the message is the general one: a token with a
  // line break fails before any dial.
  secrets.put(config::secret_account(config::kAccessTokenKind), "bad\ntoken");
  EXPECT_EQ(post("/v1/brain/prompt", "云端提示词", "{}").message(), "云端提示词请求失败，请稍后重试。");
}

TEST(PromptErrorTextTest, RetryAfterAndRequestNumber) {
  const json::Value none;
  // Whole seconds up to 3600 count. A plus sign and leading zeros are accepted and normalised, so
  // "007" reads as 7; a minus sign, a fraction, a leading space, a date or 3601 adds no suffix.
  struct Case {
    std::optional<std::string_view> retry_after;
    const char* suffix;
  } waits[] = {{"3600", " 请等待 3600 秒。"}, {"+5", " 请等待 5 秒。"}, {"007", " 请等待 7 秒。"}, {"3601", ""},
               {"-5", ""}, {"1.5", ""}, {" 5", ""}, {"Wed, 21 Oct 2015 07:28:00 GMT", ""}, {"", ""},
               {"99999999999", ""}, {std::nullopt, ""}};
  for (const auto& w : waits) {
    // 418 has no wording of its own, so the general text stands in front and just the wait suffix
    // varies.
    EXPECT_EQ(prompt_error_text(418, none, w.retry_after, false),
              std::string("写词请求结果尚未确认，请确认后重试。（HTTP 418）") + w.suffix);
  }
  // An empty id still prints its label, 64 characters are the most allowed, and an underscore
  // makes the id unusable. A rejected id drops the suffix but keeps the message.
  auto with_id = [](const std::string& id) {
    return prompt_error_text(429, parse(R"({"error":{"requestId":")" + id + "\"}}"), std::nullopt, false);
  };
  EXPECT_EQ(with_id(""), "帮写请求过于频繁，请稍后重试。（HTTP 429） 请求号：");
  EXPECT_EQ(with_id(std::string(64, 'a')), "帮写请求过于频繁，请稍后重试。（HTTP 429） 请求号：" + std::string(64, 'a'));
  EXPECT_EQ(with_id(std::string(65, 'a')), "帮写请求过于频繁，请稍后重试。（HTTP 429）");
  EXPECT_EQ(with_id("a_b"), "帮写请求过于频繁，请稍后重试。（HTTP 429）");
}

TEST(ValidationFieldsTest, Limits) {
  std::string twelve;
  // Writes ["field",0] to ["field",11]; the comma is skipped for the first entry. Ten of the
  // twelve come back in order, so the last is field.9.
  for (int i = 0; i < 12; ++i) twelve += std::string(i ? "," : "") + "[\"field\"," + std::to_string(i) + "]";
  auto fields = validation_error_fields(parse(R"({"error":{"paths":[)" + twelve + "]}}"));
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[9], "field.9");
  std::string seventeen = "[\"id\"";
  // "id" and 16 zeros make 17 segments, which is too long for a path.
  for (int i = 0; i < 16; ++i) seventeen += ",0";
  seventeen += "]";
  // Each path is judged by itself. An index above 1000000, a negative one, 17 segments, an empty
  // path, a bare string and the non-integer 1.0 are dropped, and the one good path among them
  // survives.
  auto dropped = validation_error_fields(parse(
      R"({"error":{"paths":[["id",1000001],["id",-1],)" + seventeen + R"(,[],"id",["id",1000000],["id",1.0]]}})"));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], "id.1000000");
  EXPECT_TRUE(validation_error_fields(parse("null")).empty());
}

TEST(ReadBodyCappedTest, Limits) {
  Response exact;
  exact.body = std::string(100, 'x');
  EXPECT_TRUE(read_body_capped(exact, 100).ok());
  // 100 bytes pass a cap of 100 and fail at 99, so the limit is inclusive.
  EXPECT_EQ(read_body_capped(exact, 99).message(), "图片超过下载大小上限，已停止。");
  Response declared;
  // The declared length alone is enough to refuse: the body here is empty.
  declared.content_length = 101;
  EXPECT_EQ(read_body_capped(declared, 100).message(), "图片超过下载大小上限，已停止。");
  Response over;
  over.body_state = BodyState::kOverCap;
  EXPECT_EQ(read_body_capped(over, 100).message(), "图片超过下载大小上限，已停止。");
  Response broken;
  // A failed read has its own message, so it is not mistaken for an image that is too large.
  broken.body_state = BodyState::kReadError;
  EXPECT_EQ(read_body_capped(broken, 100).message(), "读取图片响应失败。");
}

TEST(CheckPayloadSizeTest, Limits) {
  // With the framing the text is exactly 262144 bytes, which passes; the extra x below makes
  // 262145 and fails.
  std::string pad(262144 - 8, 'x');  // {"a":"..."} is 8 bytes of framing
  EXPECT_TRUE(check_payload_size(parse(R"({"a":")" + pad + "\"}")).ok());
  EXPECT_EQ(check_payload_size(parse(R"({"a":")" + pad + "x\"}")).message(), "请求格式无效或内容超过大小上限。");
  // Tiny and valid, but the payload has to be an object.
  EXPECT_EQ(check_payload_size(parse("[]")).message(), "请求格式无效或内容超过大小上限。");
}

TEST(JsonPointerTest, Lookups) {
  auto v = parse(R"({"error":{"code":"X","paths":[["a"]]},"a/b":1,"m~n":2})");
  // The result points into v, so v must outlive it. Numeric segments index arrays, "~1" stands for
  // a slash in a key and "~0" for a tilde.
  EXPECT_EQ(json_pointer(v, "/error/code")->as_string(), "X");
  EXPECT_EQ(json_pointer(v, "/error/paths/0/0")->as_string(), "a");
  EXPECT_EQ(json_pointer(v, "/a~1b")->as_u64(), 1u);
  EXPECT_EQ(json_pointer(v, "/m~0n")->as_u64(), 2u);
  // An index with a leading zero is no index, so "01" finds nothing. A lookup below null also
  // gives nullptr and does not fail.
  EXPECT_EQ(json_pointer(v, "/error/paths/01"), nullptr);
  EXPECT_EQ(json_pointer(parse("null"), "/error/code"), nullptr);
}

}  // namespace
}  // namespace lumidra::gateway
