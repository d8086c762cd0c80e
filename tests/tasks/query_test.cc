// get_task, list_tasks and lookup_tasks against the fake gateway.

#include <gtest/gtest.h>

#include "tasks/query.h"
#include "task_fixture.h"

namespace lumidra::tasks {
namespace {

using test::FakeReply;

// The three items cover the shapes an item can take: done with a URL, done without one, and failed
// with a reason. Keys such as "prompt" and "createdAt" are left out so that the tests also see the
// defaults filled in.
constexpr const char* kTask = R"({"id":"t1","status":"succeeded","model":"m","items":[)"
                              R"({"index":0,"status":"done","resultUrl":"https://r/0"},)"
                              R"({"index":1,"status":"done"},{"index":2,"status":"failed","failureReason":"x"}]})";

class QueryTest : public TaskFixture {};

TEST_F(QueryTest, TaskIdIsOnePathSegment) {
  // Blanks around the id are trimmed before anything is escaped.
  EXPECT_EQ(*task_id_segment(" 4a3f3c3e-1b2d-4c5e-9f60-718293a4b5c6 "), "4a3f3c3e-1b2d-4c5e-9f60-718293a4b5c6");
  // Escaping the slash is what keeps the id one segment; the dots stay as they are, so
  // "../balance" becomes "..%2Fbalance".
  EXPECT_EQ(*task_id_segment("../balance"), "..%2Fbalance");
  EXPECT_EQ(*task_id_segment("..."), "...");
  // The percent sign is itself escaped to "%25". Decoding the segment once therefore gives back
  // the literal text "%2E%2E" and not "..".
  EXPECT_EQ(*task_id_segment("%2E%2E"), "%252E%252E");
  EXPECT_EQ(*task_id_segment("a?b#c d"), "a%3Fb%23c%20d");
  EXPECT_EQ(*task_id_segment("v1.2_~"), "v1.2_~");
  // An id of blanks alone gives an empty segment, not an error.
  EXPECT_EQ(*task_id_segment("  "), "");
}

// A dot segment would take the credentialed read to another address (".."
// to "/v1/"), percent-encoded or not: refused before anything is sent.
TEST_F(QueryTest, DotSegmentIdsAreRefusedWithoutARequest) {
  // A good reply is scripted so that an id wrongly let through would succeed and fail the checks
  // below.
  fake.script("GET /*", {FakeReply::json(200, kTask)});
  // The last id holds JSON escapes, which the argument parser turns into a tab and a newline.
  // Trimming then leaves ".", so the dot check has to come after the trim.
  for (const char* id : {".", "..", " .. ", "\\t.\\n"}) {
    auto out = run("get_task", std::string(R"({"taskId":")") + id + R"("})");
    EXPECT_FALSE(out.ok) << id;
    EXPECT_EQ(out.text, "查询任务状态失败：任务编号无效。") << id;
  }
  EXPECT_EQ(fake.request_count(), 0u);
  // Three dots are an ordinary name, so this id goes out unchanged. The count of one also confirms
  // that the four ids above sent nothing.
  auto dots = run("get_task", R"({"taskId":"..."})");
  EXPECT_TRUE(dots.ok) << dots.text;
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/v1/tasks/...");
}

TEST_F(QueryTest, GetTaskRetriesOnceAfterA503) {
  // Replies are used up in order: the 503 answers the first attempt and the task answers the
  // second.
  fake.script("GET /v1/tasks/*", {FakeReply::json(503, "{}"), FakeReply::json(200, kTask)});
  auto out = run("get_task", R"({"taskId":" t1 "})");
  ASSERT_TRUE(out.ok) << out.text;
  // Absent keys come out as "", 0, or null, by field, so the interface finds the whole set of keys
  // in a fixed order.
  EXPECT_EQ(out.text,
            R"({"id":"t1","status":"succeeded","model":"m","prompt":"","mediaType":null,"idempotencyKey":null,"items":[)"
            R"({"index":0,"status":"done","resultUrl":"https://r/0","failureReason":null},)"
            R"({"index":1,"status":"done","resultUrl":null,"failureReason":null},)"
            R"({"index":2,"status":"failed","resultUrl":null,"failureReason":"x"}],"reservedCents":0,)"
            R"("settledCents":null,"createdAt":"","startedAt":null,"completedAt":null,"updatedAt":null})");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v1/tasks/t1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
  // Only a lower bound on the pause between the attempts is checked, so a slow machine cannot fail
  // it.
  EXPECT_GE(requests[1].at - requests[0].at, std::chrono::milliseconds(290));
}

TEST_F(QueryTest, GetTaskFailures) {
  FakeReply limited = FakeReply::text(429, "slow down");
  limited.headers = {{"Retry-After", "30"}};
  // Two refusals are scripted because a 429 is also retried once. The second one ends the call,
  // and its status, Retry-After and body make up the message.
  fake.script("GET /v1/tasks/*", {limited, limited});
  EXPECT_EQ(get_task(services, config, "t1").message(), "查询任务返回 HTTP 429 Too Many Requests retry-after=30：slow down");
  EXPECT_EQ(fake.request_count(), 2u);

  fake.clear_requests();
  // A 404 is final: the task scripted behind it is not fetched, which the count of one shows.
  fake.script("GET /v1/tasks/*", {FakeReply::text(404, "gone"), FakeReply::json(200, kTask)});
  EXPECT_EQ(get_task(services, config, "t1").message(), "查询任务返回 HTTP 404 Not Found：gone");
  EXPECT_EQ(fake.request_count(), 1u);

  for (const char* body : {"", "not json"}) {
    fake.script("GET /v1/tasks/*", {FakeReply::json(200, body)});
    EXPECT_EQ(get_task(services, config, "t1").message(), "解析任务详情响应失败：error decoding response body");
  }

  // An id cannot reach another endpoint with the credential.
  fake.clear_requests();
  fake.script("GET /v1/tasks/*", {FakeReply::json(200, kTask)});
  // These calls go straight to get_task, past the argument handling of the command, so the
  // escaping must also hold here.
  ASSERT_TRUE(get_task(services, config, "../balance").ok());
  ASSERT_TRUE(get_task(services, config, "").ok());
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/tasks/..%2Fbalance");
  EXPECT_EQ(requests[1].path, "/v1/tasks/");
}

TEST_F(QueryTest, GetTaskConnectionFailures) {
  // The gateway's address is pointed at a port nobody listens on, so connecting fails. The message
  // is compared by its prefix because the URL and cause follow it.
  fake.addresses()->route(test::FakeGateway::kGatewayAddress, test::closed_loopback_port());
  auto out = get_task(services, config, "t1");
  EXPECT_EQ(out.message().rfind("查询任务状态失败：error sending request for url (", 0), 0u) << out.message();
}

TEST_F(QueryTest, ListTasks) {
  // Listing is retried after a 503 just as get_task is. In the good reply, "extra" is dropped and
  // the absent "createdAt" of the second entry becomes "".
  fake.script("GET /v1/tasks", {FakeReply::json(503, "{}"), FakeReply::json(200,
      R"({"items":[{"id":"a","status":"s","model":"m","createdAt":"c","extra":1},{"id":"b","status":"s","model":"m"}]})")});
  auto out = run("list_tasks", "{}");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text,
            R"([{"id":"a","status":"s","model":"m","createdAt":"c"},{"id":"b","status":"s","model":"m","createdAt":""}])");
  EXPECT_EQ(fake.requests().back().query, "");

  // The one scripted reply serves both attempts. Its body of 300 characters is cut to 240 and
  // marked with an ellipsis.
  FakeReply busy = FakeReply::text(503, std::string(300, 'y'));
  busy.headers = {{"Retry-After", "5"}};
  fake.script("GET /v1/tasks", {busy});
  EXPECT_EQ(list_tasks(services, config).message(),
            "查询任务列表返回 HTTP 503 Service Unavailable retry-after=5：" + std::string(240, 'y') + "…");
  // One entry with a null status makes the whole list unreadable; it is not skipped.
  fake.script("GET /v1/tasks", {FakeReply::json(200, R"({"items":[{"id":"a","status":null,"model":"m"}]})")});
  EXPECT_EQ(list_tasks(services, config).message(), "解析任务列表响应失败：error decoding response body");
  fake.script("GET /v1/tasks", {FakeReply::json(200, R"({"items":[]})")});
  EXPECT_TRUE(list_tasks(services, config)->empty());
}

// Repeats one key n times as a JSON array, with a comma before each element but the first. For n =
// 0 it gives "[]".
std::string keys_json(int n, const std::string& key = kKey) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"" + key + "\"";
  return out + "]";
}

TEST_F(QueryTest, LookupKeysAreCheckedBeforeAnythingIsSent) {
  // An empty list gets the same message as one of 51 keys, so the accepted range is 1 to 50.
  EXPECT_EQ(run("lookup_tasks", R"({"keys":[]})").text, "待确认任务查询每次最多 50 个键。");
  EXPECT_EQ(run("lookup_tasks", R"({"keys":)" + keys_json(51) + "}").text, "待确认任务查询每次最多 50 个键。");
  // One unfit key refuses the whole lookup. The second key here has 1 as its UUID version digit,
  // in "1c5e", where 4 is required.
  EXPECT_EQ(run("lookup_tasks", R"({"keys":[")" + std::string(kKey) + R"(","4a3f3c3e-1b2d-1c5e-9f60-718293a4b5c6"]})").text,
            "Idempotency-Key 必须是随机 UUID v4。");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(QueryTest, LostReceiptIsFoundByItsKey) {
  // The submission's reply is lost (the connection drops after the gateway took it).
  FakeReply lost;
  lost.drop = true;
  fake.script("POST /v1/tasks", {lost});
  auto submitted = run("submit_task", R"({"model":"m","prompt":"p","negative":"","aspect":"1:1","resolution":"",)"
                                      R"("referencePaths":[],"useReferenceImages":false,"idempotencyKey":")" +
                                          std::string(kKey) + "\"}");
  EXPECT_FALSE(submitted.ok);
  EXPECT_EQ(submitted.text.rfind("提交生图任务失败：", 0), 0u) << submitted.text;

  fake.script("POST /v1/tasks/lookup",
              {FakeReply::json(200, R"({"items":[{"id":"t1","status":"running","model":"m","idempotencyKey":")" +
                                        std::string(kKey) + R"("}]})")});
  // The same UUID in capitals. Together with the repeated key it shows that keys are sent as
  // given, neither lower-cased nor made unique, and that three keys may bring back one task.
  const std::string upper = "4A3F3C3E-1B2D-4C5E-9F60-718293A4B5C6";
  auto found = run("lookup_tasks", R"({"keys":[")" + std::string(kKey) + R"(",")" + upper + R"(",")" + kKey + R"("]})");
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_EQ(found.text, R"([{"id":"t1","status":"running","model":"m","prompt":"","mediaType":null,"idempotencyKey":")" +
                            std::string(kKey) +
                            R"(","items":[],"reservedCents":0,"settledCents":null,"createdAt":"","startedAt":null,)"
                            R"("completedAt":null,"updatedAt":null}])");
  auto requests = fake.requests();
  // One submission and one lookup: the dropped submission was not sent again by itself.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"keys":[")" + std::string(kKey) + R"(",")" + upper + R"(",")" + kKey + R"("]})");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  // The keys travel in the body; the lookup request carries no key header of its own.
  EXPECT_FALSE(requests[1].header("Idempotency-Key"));
}

TEST_F(QueryTest, LookupFailures) {
  // Fifty is the largest count accepted, so these calls get past the key check and reach the
  // gateway.
  const std::vector<std::string> keys(50, kKey);
  // Unlike the two reads above, a lookup is not retried: the good reply behind the 503 stays
  // unused.
  fake.script("POST /v1/tasks/lookup", {FakeReply::text(503, "x"), FakeReply::json(200, R"({"items":[]})")});
  EXPECT_EQ(lookup_tasks(services, config, keys).message(), "查询待确认任务返回 HTTP 503 Service Unavailable：x");
  EXPECT_EQ(fake.request_count(), 1u);
  fake.script("POST /v1/tasks/lookup", {FakeReply::text(404, "no lookup")});
  EXPECT_EQ(lookup_tasks(services, config, keys).message(), "查询待确认任务返回 HTTP 404 Not Found：no lookup");
  // 201 counts as success, so the failure comes from the body, where the task has no "model".
  fake.script("POST /v1/tasks/lookup", {FakeReply::json(201, R"({"items":[{"id":"t","status":"s"}]})")});
  EXPECT_EQ(lookup_tasks(services, config, keys).message(), "解析任务查找响应失败：error decoding response body");
}

}  // namespace
}  // namespace lumidra::tasks
