// Image and video submissions and quotes against the fake gateway: the key
// check, the exact bodies and headers, and the messages the interface parses.

#include <gtest/gtest.h>

#include "tasks/submit.h"
#include "task_fixture.h"

namespace lumidra::tasks {
namespace {

using test::FakeReply;

constexpr const char* kAccepted = R"({"taskId":"t1","status":"queued","reservedCents":40,"createdAt":"2026-01-01"})";

// The values are padded on purpose: the body expected further down shows which of them are
// trimmed, which are kept and which are dropped.
std::string image_args(const std::string& key, const std::string& extra = "") {
  return R"({"model":" m1 ","prompt":" a cat ","negative":"  ","aspect":"1:1","resolution":" 2k ",)"
         R"("referencePaths":[],"useReferenceImages":false,"idempotencyKey":")" +
         key + "\"" + extra + "}";
}

class SubmitTest : public TaskFixture {};

TEST_F(SubmitTest, KeyForms) {
  // Capitals, braces, the "urn:uuid:" prefix and plain hex without hyphens are all accepted
  // spellings of one UUID.
  EXPECT_TRUE(check_idempotency_key("4A3F3C3E-1B2D-4C5E-9F60-718293A4B5C6").ok());
  EXPECT_TRUE(check_idempotency_key("{4a3f3c3e-1b2d-4c5e-9f60-718293a4b5c6}").ok());
  EXPECT_TRUE(check_idempotency_key("urn:uuid:4a3f3c3e-1b2d-4c5e-9f60-718293a4b5c6").ok());
  EXPECT_TRUE(check_idempotency_key("4a3f3c3e1b2d4c5e9f60718293a4b5c6").ok());
  // The fourth group starts with 0 here, so only the version digit, the 4 of "4c5e", decides and
  // the variant does not.
  EXPECT_TRUE(check_idempotency_key("4a3f3c3e-1b2d-4c5e-0f60-718293a4b5c6").ok());  // odd variant
  // The first has version digit 1. The next two are good keys with a blank after or before: keys
  // are not trimmed, unlike task ids, because they are sent exactly as given.
  for (const char* bad : {"4a3f3c3e-1b2d-1c5e-9f60-718293a4b5c6", "4a3f3c3e-1b2d-4c5e-9f60-718293a4b5c6 ",
                          " 4a3f3c3e-1b2d-4c5e-9f60-718293a4b5c6", "", "not-a-key"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(check_idempotency_key(bad).message(), "Idempotency-Key 必须是随机 UUID v4。");
  }
}

TEST_F(SubmitTest, EachKeyFormIsSentVerbatimWithTheExactBody) {
  // The single scripted reply answers all four submissions.
  fake.script("POST /v1/tasks", {FakeReply::json(201, kAccepted)});
  const char* keys[] = {"4A3F3C3E-1B2D-4C5E-9F60-718293A4B5C6", "{4a3f3c3e-1b2d-4c5e-9f60-718293a4b5c6}",
                        "urn:uuid:4a3f3c3e-1b2d-4c5e-9f60-718293a4b5c6", "4a3f3c3e1b2d4c5e9f60718293a4b5c6"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    // Forgets the previous key's request, so that index 0 below belongs to this key.
    fake.clear_requests();
    auto out = run("submit_task", image_args(key));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, R"({"taskId":"t1","status":"queued","reservedCents":40,"createdAt":"2026-01-01"})");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/tasks");
    // The header repeats the caller's spelling, braces or prefix included. A normalised key would
    // differ from the one the caller holds for a later lookup.
    EXPECT_EQ(requests[0].header("Idempotency-Key"), key);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The model is trimmed but the prompt keeps its blanks. A negative prompt of blanks is left
    // out, " 2k " becomes "2K", and the keys stand in alphabetical order.
    EXPECT_EQ(requests[0].body, R"({"aspectRatio":"1:1","imageSize":"2K","images":[],"model":"m1","prompt":" a cat "})");
  }
}

TEST_F(SubmitTest, RefusalsSendNothing) {
  // Pairs a command's arguments with the message it must return. In the last case the thirteenth
  // path is blank and still counts towards the limit of 12, so the count is taken before blanks
  // are skipped.
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {image_args("4a3f3c3e-1b2d-1c5e-9f60-718293a4b5c6"), "Idempotency-Key 必须是随机 UUID v4。"},
      // the key is judged before the reference count
      {R"({"model":"m","prompt":"p","negative":"","aspect":"1:1","resolution":"","referencePaths":)"
       R"(["1","2","3","4","5","6","7","8","9","10","11","12","13"],"useReferenceImages":true,"idempotencyKey":"x"})",
       "Idempotency-Key 必须是随机 UUID v4。"},
      {R"({"model":"m","prompt":"p","negative":"","aspect":"1:1","resolution":"","referencePaths":)"
       R"(["1","2","3","4","5","6","7","8","9","10","11","12",""],"useReferenceImages":true,"idempotencyKey":")" +
           std::string(kKey) + "\"}",
       "一次最多导入 12 张参考图。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = run("submit_task", c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, c.message);
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(SubmitTest, ReferencesAreConvertedInOrderBlanksSkippedOrNotReadAtAll) {
  std::vector<std::vector<std::string>> seen;
  // Replaces the image conversion: each path that is not blank becomes a short data URL containing
  // that path, which makes the order visible in the request body. The lambda holds a reference to
  // "seen", which counts the calls.
  services.encode_references = [&](const std::vector<std::string>& paths) -> Result<std::vector<std::string>> {
    seen.push_back(paths);
    std::vector<std::string> out;
    for (const auto& p : paths)
      if (!p.empty() && p != "  ") out.push_back("data:image/jpeg;base64," + p);
    return out;
  };
  fake.script("POST /v1/tasks", {FakeReply::json(200, kAccepted)});
  // Twenty paths are over the limit of 12, yet the submission goes through: with references
  // switched off the paths are neither counted nor converted.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\"";
  auto off = run("submit_task", R"({"model":"m","prompt":"p","negative":"n","aspect":"a","resolution":"8K",)"
                                R"("referencePaths":[)" + twenty + R"(],"useReferenceImages":false,"idempotencyKey":")" +
                                    kKey + "\"}");
  ASSERT_TRUE(off.ok) << off.text;
  EXPECT_TRUE(seen.empty());
  // Four paths with two blanks among them. The negative prompt " n " must arrive trimmed as "n".
  auto on = run("submit_task", R"({"model":"m","prompt":"p","negative":" n ","aspect":"a","resolution":"2048",)"
                               R"("referencePaths":["A","","B","  "],"useReferenceImages":true,"idempotencyKey":")" +
                                   std::string(kKey) + "\"}");
  ASSERT_TRUE(on.ok) << on.text;
  // The converter is called once with the list as a whole, not once for each path.
  ASSERT_EQ(seen.size(), 1u);
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // "8K" is not a known size, so the body has no "imageSize"; the submission is not refused for
  // it. The same goes for "2048" in the second body.
  EXPECT_EQ(requests[0].body, R"({"aspectRatio":"a","images":[],"model":"m","negative":"n","prompt":"p"})");
  EXPECT_EQ(requests[1].body,
            R"({"aspectRatio":"a","images":["data:image/jpeg;base64,A","data:image/jpeg;base64,B"],)"
            R"("model":"m","negative":"n","prompt":"p"})");

  // A conversion failure is the command's message, and nothing is sent.
  services.encode_references = [](const std::vector<std::string>&) -> Result<std::vector<std::string>> {
    // The text must reach the caller unchanged, without the prefix that gateway failures get.
    return make_error("图片解码失败：bad");
  };
  // run registers the commands only while the table is empty. Emptying it makes the next call
  // register them again with the new converter.
  table = lib::CommandTable();
  // Two requests from the submissions above are still recorded and would spoil the count of zero.
  fake.clear_requests();
  auto failed = run("submit_task", R"({"model":"m","prompt":"p","negative":"","aspect":"a","resolution":"",)"
                                   R"("referencePaths":["A"],"useReferenceImages":true,"idempotencyKey":")" +
                                       std::string(kKey) + "\"}");
  EXPECT_EQ(failed.text, "图片解码失败：bad");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(SubmitTest, ImageSizes) {
  // The text is trimmed and matched without regard to case; the result is the upper-case form the
  // gateway is sent.
  EXPECT_EQ(image_size_for(" 2k "), "2K");
  EXPECT_EQ(image_size_for("4K"), "4K");
  EXPECT_EQ(image_size_for("1k"), "1K");
  // Anything but the three known sizes gives no value, and the body then omits the key.
  EXPECT_FALSE(image_size_for("2048"));
  EXPECT_FALSE(image_size_for("8K"));
  EXPECT_FALSE(image_size_for(""));
}

TEST_F(SubmitTest, StatusMessages) {
  // 300 characters, enough to go over the 240 that a message quotes from a reply.
  const std::string long_body(300, 'x');
  fake.script("POST /v1/tasks", {FakeReply::text(409, long_body)});
  // The fields follow the order of the command's JSON keys, from the model to the idempotency key.
  ImageTaskArgs args{"m", "p", "", "1:1", "", {}, false, kKey};
  EXPECT_EQ(send_image_task(services, config, args, {}).message(),
            "提交生图任务返回 HTTP 409 Conflict：" + std::string(240, 'x') + "…");

  // A wait given in seconds goes into the message before the body. The JSON body is quoted
  // unchanged, so its error code can still be read from the message.
  FakeReply limited = FakeReply::json(429, R"({"error":{"code":"RATE"}})");
  limited.headers = {{"Retry-After", "7"}};
  fake.script("POST /v1/tasks", {limited});
  EXPECT_EQ(send_image_task(services, config, args, {}).message(),
            R"(提交生图任务返回 HTTP 429 Too Many Requests retry-after=7：{"error":{"code":"RATE"}})");

  // Retry-After may also be a date. That form is left out of the message, which then reads as if
  // the header were absent.
  FakeReply dated = FakeReply::text(503, "busy");
  dated.headers = {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}};
  fake.script("POST /v1/tasks", {dated});
  EXPECT_EQ(send_image_task(services, config, args, {}).message(), "提交生图任务返回 HTTP 503 Service Unavailable：busy");

  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD. 599
  // has no registered reason phrase, so a fixed text takes its place.
  fake.script("POST /v1/tasks", {FakeReply::text(599, "\xff")});
  EXPECT_EQ(send_image_task(services, config, args, {}).message(),
            "提交生图任务返回 HTTP 599 <unknown status code>：\xEF\xBF\xBD");

  // The status is a success, but a reply without "taskId" cannot be used and is reported as a
  // parsing failure.
  fake.script("POST /v1/tasks", {FakeReply::json(200, R"({"status":"queued"})")});
  EXPECT_EQ(send_image_task(services, config, args, {}).message(),
            "解析任务提交响应失败：error decoding response body");
}

TEST_F(SubmitTest, SendFailureAndTimeout) {
  ImageTaskArgs args{"m", "p", "", "1:1", "", {}, false, kKey};
  // Connecting to a closed port fails before the request is delivered. Only the start of the
  // message is fixed; the URL and cause come after it.
  fake.addresses()->route(test::FakeGateway::kGatewayAddress, test::closed_loopback_port());
  auto refused = send_image_task(services, config, args, {});
  EXPECT_EQ(refused.message().rfind("提交生图任务失败：error sending request for url (", 0), 0u) << refused.message();

  test::FakeGateway slow;
  FakeReply late = FakeReply::json(200, kAccepted);
  // The reply comes after 1300 ms while the limit set below is one second, so the client gives up
  // first.
  late.delay = std::chrono::milliseconds(1300);
  slow.script("POST /v1/tasks", {late});
  // Moves the same services to the slow gateway, away from the closed port used above.
  services.gateway.net = slow.environment();
  services.limits.submit_timeout_s = 1;
  // A timeout shares the opening words of other send failures; the cause that follows is not
  // compared.
  auto timed_out = send_image_task(services, config, args, {});
  EXPECT_EQ(timed_out.message().rfind("提交生图任务失败：", 0), 0u) << timed_out.message();
  EXPECT_EQ(slow.request_count(), 1u);  // no second attempt
}

TEST_F(SubmitTest, MissingCredentialSendsNothing) {
  // The fixture stored the token and built the config before this line, so the message shows that
  // the credential is looked up when a task is sent.
  ASSERT_TRUE(secrets.remove(config::secret_account(config::kAccessTokenKind)).ok());
  ImageTaskArgs args{"m", "p", "", "1:1", "", {}, false, kKey};
  EXPECT_EQ(send_image_task(services, config, args, {}).message(), gateway::kMissingCredentialMessage);
  EXPECT_EQ(fake.request_count(), 0u);
}

// Includes a quote id and image roles, to show which fields a quote passes on.
constexpr const char* kVideoRequest =
    R"({"model":"v1","prompt":"p","aspectRatio":"16:9","resolution":"720p","durationSeconds":5,)"
    R"("referenceImageAssetIds":["i1"],"referenceImageRoles":["first_frame"],"quoteId":"q9"})";

TEST_F(SubmitTest, VideoQuote) {
  fake.script("POST /v1/quotes", {FakeReply::json(200, R"({"quoteId":"q1","credits":"3.5","expiresAt":"e"})")});
  // The braces around the key are part of its value, as in the key forms above, and must reach the
  // header unchanged.
  auto out = run("create_video_quote",
                 std::string(R"({"request":)") + kVideoRequest + R"(,"idempotencyKey":"{)" + kKey + R"(}"})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, R"({"quoteId":"q1","credits":"3.5","expiresAt":"e"})");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Idempotency-Key"), "{" + std::string(kKey) + "}");
  // "quoteId" is gone from the body, since a request for a quote does not name an earlier one. The
  // empty video list is still written.
  EXPECT_EQ(requests[0].body,
            R"({"model":"v1","prompt":"p","aspectRatio":"16:9","resolution":"720p","durationSeconds":5,)"
            R"("referenceImageAssetIds":["i1"],"referenceVideoAssetIds":[],"referenceImageRoles":["first_frame"]})");

  // The key is judged before the duration; neither sends anything.
  fake.clear_requests();
  // A duration of -1 leaves the length open. A quote refuses it, while submit_video_task sends it
  // on.
  const std::string automatic = R"({"model":"v","prompt":"p","aspectRatio":"a","resolution":"r","durationSeconds":-1})";
  EXPECT_EQ(run("create_video_quote", R"({"request":)" + automatic + R"(,"idempotencyKey":"k"})").text,
            "Idempotency-Key 必须是随机 UUID v4。");
  // With a valid key the same request gets as far as the duration check, which now supplies the
  // message.
  EXPECT_EQ(run("create_video_quote", R"({"request":)" + automatic + R"(,"idempotencyKey":")" + kKey + "\"}").text,
            "智能时长请使用固定定价。");
  EXPECT_EQ(fake.request_count(), 0u);

  // Credits as a bare number make the reply unreadable, even though the status is 200.
  fake.script("POST /v1/quotes", {FakeReply::json(200, R"({"quoteId":"q1","credits":3.5,"expiresAt":"e"})")});
  EXPECT_EQ(run("create_video_quote", std::string(R"({"request":)") + kVideoRequest + R"(,"idempotencyKey":")" + kKey +
                                          "\"}")
                .text,
            "解析视频报价响应失败：error decoding response body");
  // The 422 reply carries a Retry-After, but the message omits it; 429 and 503 replies are the
  // ones seen quoting it.
  FakeReply refused = FakeReply::json(422, R"({"error":{"code":"VIDEO_METHOD_MISMATCH"}})");
  refused.headers = {{"Retry-After", "3"}};
  fake.script("POST /v1/quotes", {refused});
  EXPECT_EQ(run("create_video_quote", std::string(R"({"request":)") + kVideoRequest + R"(,"idempotencyKey":")" + kKey +
                                          "\"}")
                .text,
            R"(视频报价返回 HTTP 422 Unprocessable Entity：{"error":{"code":"VIDEO_METHOD_MISMATCH"}})");
}

TEST_F(SubmitTest, VideoSubmission) {
  // The reply has only the two required keys, so the result is filled up with 0 and "".
  fake.script("POST /v1/tasks", {FakeReply::json(201, R"({"taskId":"v","status":"queued"})")});
  // A null "generateAudio" counts as not given, so the body leaves the key out and does not send
  // false.
  const std::string automatic =
      R"({"model":"v","prompt":"p","aspectRatio":"a","resolution":"r","durationSeconds":-1,"generateAudio":null})";
  auto out = run("submit_video_task", R"({"request":)" + automatic + R"(,"idempotencyKey":")" + kKey + "\"}");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, R"({"taskId":"v","status":"queued","reservedCents":0,"createdAt":""})");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].body,
            R"({"referenceImageRoles":[],"model":"v","prompt":"p","aspectRatio":"a","resolution":"r",)"
            R"("durationSeconds":-1,"referenceImages":[],"referenceVideos":[],"referenceImageAssetIds":[],)"
            R"("referenceVideoAssetIds":[],"referenceAudios":[]})");

  // A redirect status is reported like any other failed status, with its body.
  fake.script("POST /v1/tasks", {FakeReply::text(302, "moved")});
  EXPECT_EQ(run("submit_video_task", R"({"request":)" + automatic + R"(,"idempotencyKey":")" + kKey + "\"}").text,
            "提交视频任务返回 HTTP 302 Found：moved");
  // A fractional duration fails while the "request" argument is being read, so the message names
  // the argument and the command, not the gateway.
  auto bad = run("submit_video_task",
                 R"({"request":{"model":"v","prompt":"p","aspectRatio":"a","resolution":"r","durationSeconds":5.5},)"
                 R"("idempotencyKey":")" + std::string(kKey) + "\"}");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text.rfind("invalid args `request` for command `submit_video_task`", 0), 0u) << bad.text;
}

}  // namespace
}  // namespace lumidra::tasks
