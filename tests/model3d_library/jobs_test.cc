// The 3D modelling jobs against the fake gateway.
#include "model3d_library/jobs.h"

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "imaging/encode.h"
#include "media/data_url.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::model3d {
namespace {

using test::FakeGateway;
using test::FakeReply;

// The third group starts with 4, which makes this a version 4 UUID as a request id requires. kJob
// has a 1 there: good enough as a job id, but refused as a request id.
constexpr std::string_view kRequest = "67E55044-10B1-426F-9247-BB680E5FE0C8";
constexpr std::string_view kJob = "11111111-2222-1333-8444-555555555555";

// Connects the job functions to a fake gateway, an in-memory token and one small picture. Tests
// script replies by method and path, run the call to its end and then look at the recorded
// requests.
class JobsTest : public ::testing::Test {
 protected:
  // Members are built before this body in the order of their declaration, so the proxy variables
  // are dealt with before the gateway starts. services keeps a plain pointer to secrets, which
  // works because both live in the fixture. EXPECT_TRUE is needed because a constructor cannot use
  // the ASSERT macros.
  JobsTest() {
    secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
    services.net = fake.environment();
    services.secrets = &secrets;
    imaging::Image img;
    img.width = 4;
    img.height = 4;
    img.channels = 3;
    img.pixels.assign(48, 90);
    EXPECT_TRUE(test::write_file(image, imaging::encode_png(img).value()));
  }
  // The smallest accepted submission: the optional fields stay unset, and tests change their own
  // copy.
  JobSubmission submission() {
    JobSubmission s;
    s.requestId = std::string(kRequest);
    s.instructions = "做一把椅子";
    s.referencePaths = {image.string()};
    return s;
  }
  Result<json::Value> submit(JobSubmission s) { return lib::run_here(submit_model3d_job_async(services, std::move(s))); }

  test::ScopedEnv p1{"HTTPS_PROXY", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"ALL_PROXY", std::nullopt},
      p4{"all_proxy", std::nullopt};
  test::TempDir tmp;
  std::filesystem::path image = tmp / "ref.png";
  FakeGateway fake;
  config::MemorySecretStore secrets;
  gateway::GatewayServices services;
};

TEST_F(JobsTest, CheckOrder) {
  struct Case {
    std::function<void(JobSubmission&)> mutate;
    std::string message;
  };
  // A row can break two rules to fix their order: schema version 3 with a bad request id must
  // report the version. Likewise a malformed analysis id is reported as such, while a well-formed
  // one fails only for lacking the newer protocol.
  const Case cases[] = {
      {[](JobSubmission& s) {
         s.recipeSchemaVersion = 3;
         s.requestId = "bad";
       },
       "不支持此3D配方版本。"},
      {[](JobSubmission& s) { s.pipelineVersion = 1; }, "不支持此3D任务协议。"},
      {[](JobSubmission& s) { s.analysisJobId = "x"; }, "原结构分析任务编号无效。"},
      {[](JobSubmission& s) { s.useDivuv = true; }, "结构分析选项需要新版任务协议。"},
      {[](JobSubmission& s) { s.analysisJobId = std::string(kJob); }, "结构分析选项需要新版任务协议。"},
      {[](JobSubmission& s) { s.requestId = std::string(kJob); }, "建模请求编号必须为 UUID v4。"},
      {[](JobSubmission& s) { s.modelId = "m"; }, "所选建模模型编号无效。"},
      {[](JobSubmission& s) { s.referencePaths.clear(); }, "建模需要 1 至 6 张图片，说明最多 2000 字。"},
      {[](JobSubmission& s) { s.referencePaths.assign(7, "a"); }, "建模需要 1 至 6 张图片，说明最多 2000 字。"},
      {[](JobSubmission& s) { s.instructions = std::string(2001, 'a'); }, "建模需要 1 至 6 张图片，说明最多 2000 字。"},
  };
  for (const Case& c : cases) {
    JobSubmission s = submission();
    c.mutate(s);
    EXPECT_EQ(check_submission(s).message(), c.message);
  }
  JobSubmission ok = submission();
  ok.instructions.clear();
  // The limit counts characters: 2000 of these take 6000 bytes and still pass.
  for (int i = 0; i < 2000; ++i) ok.instructions += "字";
  // An empty model id and an explicit false for useDivuv are treated as harmless, unlike "m" or
  // true in the table.
  ok.modelId = "";
  ok.useDivuv = false;
  EXPECT_TRUE(check_submission(ok).ok());
  EXPECT_EQ(submit([&] {
              JobSubmission s = submission();
              // An empty path makes the submission fail on this side, as the request count of 0
              // below confirms.
              s.referencePaths = {""};
              return s;
            }())
                .ok(),
            false);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(JobsTest, SubmitBodiesAreByteExact) {
  // This single scripted reply answers both successful submissions below. Its keys are out of
  // order on purpose, and the result must come back sorted at both levels.
  fake.script("POST /v1/model3d/jobs", {FakeReply::json(200, R"({"status":"queued","id":"j","a":{"z":1,"b":2}})")});
  const std::string url = media::image_file_to_data_url(image.string()).value();
  Result<json::Value> r = submit(submission());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(json::to_compact(*r), R"({"a":{"b":2,"z":1},"id":"j","status":"queued"})");
  ASSERT_EQ(fake.request_count(), 1u);
  test::RecordedRequest seen = fake.requests()[0];
  // Optional fields that were not set are absent from the body instead of being sent as null.
  EXPECT_EQ(seen.body, R"({"instructions":"做一把椅子","referenceImages":[")" + url + R"("],"requestId":")" +
                           std::string(kRequest) + "\"}");
  EXPECT_FALSE(seen.header("x-idempotency-key").has_value());
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");

  // Clearing the record makes the next request number 0 again.
  fake.clear_requests();
  JobSubmission v2 = submission();
  // Giving the same picture twice sends it twice; repeated references are not merged.
  v2.referencePaths = {image.string(), image.string()};
  v2.modelId = std::string(kJob);
  v2.recipeSchemaVersion = 2;
  v2.pipelineVersion = 2;
  v2.analysisJobId = std::string(kJob);
  ASSERT_TRUE(submit(v2).ok());
  // With the newer protocol useDivuv is sent as false although the test never sets it. The keys
  // are in alphabetical order, and the comparison is on bytes, so a change of order fails too.
  EXPECT_EQ(fake.requests().at(0).body,
            R"({"analysisJobId":")" + std::string(kJob) + R"(","instructions":"做一把椅子","modelId":")" +
                std::string(kJob) + R"(","pipelineVersion":2,"recipeSchemaVersion":2,"referenceImages":[")" + url +
                R"(",")" + url + R"("],"requestId":")" + std::string(kRequest) + R"(","useDivuv":false})");

  fake.script("POST /v1/model3d/jobs", {FakeReply::json(409, R"({})")});
  EXPECT_EQ(submit(submission()).message(), "3D 建模服务暂时不可用（HTTP 409）。请稍后重试。");
}

TEST_F(JobsTest, LookupsCarryTheVersionHeader) {
  fake.script("GET /v1/model3d/jobs/*", {FakeReply::json(200, "null")});
  // A UUID in braces is accepted as a job id and goes into the path as given, without being
  // reduced to its plain form.
  const std::string braced = "{" + std::string(kJob) + "}";
  Result<json::Value> r = lib::run_here(get_model3d_job_async(services, braced, true));
  ASSERT_TRUE(r.ok()) << r.message();
  // A JSON null is a valid answer, in contrast to the empty body further down, which is an error
  // despite its status 200.
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(lib::run_here(get_model3d_job_async(services, std::string(kJob), false)).ok());
  std::vector<test::RecordedRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The URL layer writes the braces percent-encoded, as URLs carry them.
  EXPECT_EQ(seen[0].path, "/v1/model3d/jobs/%7B" + std::string(kJob) + "%7D");
  EXPECT_EQ(seen[0].query, "byRequest=1");
  EXPECT_EQ(seen[1].query, "");
  for (const auto& s : seen) EXPECT_EQ(s.header("x-lumidra-model3d-versions"), "1,2");

  fake.script("GET /v1/model3d/jobs/*", {FakeReply::json(404, "{}")});
  EXPECT_EQ(lib::run_here(get_model3d_job_async(services, std::string(kJob), false)).message(),
            "查询建模任务返回 HTTP 404，请核对原任务。");
  fake.script("GET /v1/model3d/jobs/*", {FakeReply::text(200, "")});
  EXPECT_EQ(lib::run_here(get_model3d_job_async(services, std::string(kJob), false)).message(), "建模任务响应无效。");
  // A malformed id yields its own message, distinct from the one for a response that cannot be
  // read.
  EXPECT_EQ(lib::run_here(get_model3d_job_async(services, "nope", false)).message(), "建模任务编号无效。");
}

TEST_F(JobsTest, JobPagesAndTheirBound) {
  fake.script("GET /v1/model3d/jobs", {FakeReply::json(200, R"({"items":[],"hasMore":false})")});
  // 10000 is the last offset allowed, and the page size sent is 30. One more is refused below
  // without a request reaching the gateway.
  ASSERT_TRUE(lib::run_here(list_model3d_jobs_async(services, 10000)).ok());
  EXPECT_EQ(fake.requests().at(0).query, "limit=30&offset=10000");
  EXPECT_EQ(fake.requests().at(0).header("x-lumidra-model3d-versions"), "1,2");
  fake.clear_requests();
  EXPECT_EQ(lib::run_here(list_model3d_jobs_async(services, 10001)).message(), "建模记录分页超出范围。");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(JobsTest, ModelsListIsRetriedOnce) {
  // Replies are used in order, so the first attempt sees 503 and the second succeeds, giving two
  // requests for one call.
  fake.script("GET /v1/model3d/models", {FakeReply::json(503, "{}"), FakeReply::json(200, R"({"items":[1]})")});
  Result<json::Value> r = lib::run_here(list_model3d_models_async(services));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(json::to_compact(*r), R"({"items":[1]})");
  EXPECT_EQ(fake.request_count(), 2u);
  EXPECT_FALSE(fake.requests()[1].header("x-lumidra-model3d-versions").has_value());
  // With 503 as the only reply the retry cannot succeed, and the message names the status.
  fake.script("GET /v1/model3d/models", {FakeReply::json(503, "{}")});
  EXPECT_EQ(lib::run_here(list_model3d_models_async(services)).message(), "读取3D模型列表返回 HTTP 503。");
}

TEST_F(JobsTest, EndAndMissingCredential) {
  fake.script("POST /v1/model3d/jobs/*", {FakeReply::json(200, R"({"status":"succeeded"})")});
  ASSERT_TRUE(lib::run_here(end_model3d_job_async(services, std::string(kJob))).ok());
  EXPECT_EQ(fake.requests().at(0).path, "/v1/model3d/jobs/" + std::string(kJob) + "/end");
  EXPECT_EQ(fake.requests().at(0).body, R"({"confirmed":true})");
  fake.clear_requests();
  config::MemorySecretStore empty;
  // Keeps the same fake network but an empty secret store, so the missing token is the only
  // difference. It must be noticed before anything is sent.
  gateway::GatewayServices none{fake.environment(), &empty};
  EXPECT_EQ(lib::run_here(list_model3d_models_async(none)).message(), gateway::kMissingCredentialMessage);
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace lumidra::model3d
