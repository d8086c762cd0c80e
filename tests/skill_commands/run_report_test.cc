/*
 * Checks the JSON summary of a skill run at two levels. The first test parses payload text, passes
 * it to check_skill_run_report and compares the exact refusal text, so the wording itself is held
 * fixed. The second registers the commands, dispatches report_skill_run against a fake gateway and
 * reads that gateway's log to see what was really sent.
 */
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "lib/task_runtime.h"
#include "skill_commands/skill_commands.h"
#include "support/dispatch.h"
#include "support/temp_dir.h"

namespace lumidra::skill_commands {
namespace {

// Folds the status into one string, "ok" or the refusal text, so a single comparison covers both
// outcome and wording.
std::string check(std::string_view payload) {
  auto v = json::parse_bytes(payload);
  EXPECT_TRUE(v.ok()) << payload;
  Status s = check_skill_run_report(*v);
  return s.ok() ? "ok" : s.message();
}

// Repeats one raw JSON step n times: steps(2, "3") gives {"steps":[3,3]}, and n = 0 gives an empty
// list.
std::string steps(int n, std::string_view step = R"({"id":"s","status":"done"})") {
  std::string s = R"({"steps":[)";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + std::string(step);
  return s + "]}";
}

TEST(SkillRunReport, OnlyTheAgreedSummaryPasses) {
  const std::string keys = "运行步骤只能上报状态与任务标识，不能包含提示词或本地路径。";
  EXPECT_EQ(check(R"({"steps":[]})"), "ok");
  EXPECT_EQ(check(R"({"id":"r","status":"done"})"), "运行步骤列表无效。");
  EXPECT_EQ(check(R"({"steps":{}})"), "运行步骤列表无效。");
  EXPECT_EQ(check(R"({"steps":[],"prompt":"secret"})"), "运行上报包含不支持的字段，已阻止发送。");
  EXPECT_EQ(check(R"({"steps":[],"inputPaths":[]})"), "运行上报包含不支持的字段，已阻止发送。");
  EXPECT_EQ(check("[]"), "请求格式无效或内容超过大小上限。");
  EXPECT_EQ(check(steps(1, R"({"brief":"x"})")), keys);
  EXPECT_EQ(check(steps(1, "3")), keys);
  EXPECT_EQ(check(steps(100)), "ok");
  EXPECT_EQ(check(steps(101)), "运行步骤列表无效。");
  // taskId is a number here and passes, whereas a number inside taskIds is refused below.
  EXPECT_EQ(check(steps(1, R"({"errorCode":"E","taskId":7})")), "ok");
  const std::string id = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  // Four ids pass and five do not. Three of the four are equal, so repeats are allowed, and the
  // last is upper case without hyphens, so that spelling counts as an id too.
  EXPECT_EQ(check(steps(1, R"({"taskIds":[)" + id + "," + id + "," + id + ",\"67E5504410B1426F9247BB680E5FE0C8\"]}")),
            "ok");
  EXPECT_EQ(check(steps(1, R"({"taskIds":[)" + id + "," + id + "," + id + "," + id + "," + id + "]}")),
            "运行任务标识列表无效。");
  EXPECT_EQ(check(steps(1, R"({"taskIds":[""]})")), "运行任务标识列表无效。");
  EXPECT_EQ(check(steps(1, R"({"taskIds":[1]})")), "运行任务标识列表无效。");
  // The first step has a bad task id and the second a forbidden key. The key message wins, so a
  // bad id does not end the check before later steps have their keys examined.
  EXPECT_EQ(check(R"({"steps":[{"taskIds":["x"]},{"prompt":"p"}]})"), keys);
  // The value alone is 262,144 bytes (256 KiB); the keys and quotes around it bring the payload to
  // 262,164.
  EXPECT_EQ(check(R"({"steps":[],"id":")" + std::string(262'144, 'a') + "\"}"),
            "请求格式无效或内容超过大小上限。");
}

TEST(SkillRunReport, ThePayloadGoesOutAsSentWithoutAnIdempotencyKey) {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  // Proxy settings of the machine running the test must not come between the client and the local
  // fake gateway.
  test::ScopedEnv p1{"HTTPS_PROXY", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"ALL_PROXY", std::nullopt},
      p4{"all_proxy", std::nullopt};
  test::FakeGateway fake;
  config::MemorySecretStore secrets;
  secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
  fake.script("POST /v1/skill-runs", {test::FakeReply::json(200, R"({"accepted":true,"revision":3})")});

  lib::CommandTable table;
  register_commands(table, gateway::GatewayServices{fake.environment(), &secrets});
  lib::TaskRuntime runtime(2);
  lib::Dispatcher dispatcher(table, runtime);
  const std::string payload = R"({"steps":[{"id":"s1","taskIds":["67e55044-10b1-426f-9247-bb680e5fe0c8"]}],"id":"run"})";
  auto outcome = test::dispatch_call(dispatcher, "report_skill_run", R"({"payload":)" + payload + "}").get();
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, R"({"accepted":true,"revision":3})");
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/skill-runs");
  // The expected body is the payload parsed and written compactly, so spacing does not matter but
  // a field added, dropped or changed would fail.
  EXPECT_EQ(log[0].body, json::to_compact(*json::parse_bytes(payload)));
  for (const auto& [k, v] : log[0].headers) EXPECT_NE(k, "x-idempotency-key");

  auto refused = test::dispatch_call(dispatcher, "report_skill_run", R"({"payload":{"steps":[],"prompt":"p"}})").get();
  EXPECT_FALSE(refused.ok);
  // Still the one request from the first call: the refusal happened before anything was sent.
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace lumidra::skill_commands
