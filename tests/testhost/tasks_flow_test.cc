// One image generation through the test host and the fake gateway, called as
// the interface calls it: submit, poll to success, download both results,
// resolve them, and read them back through the asset route.

#include <gtest/gtest.h>

#include <string>

#include "fake_gateway/fake_gateway.h"
#include "json/value.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "testhost/host_process.h"

namespace lumidra {
namespace {

using test::FakeReply;

// Follows one task with two images from submission to display, with the gateway's replies scripted
// in advance. The task id ties the stages together: it is in the submit reply, in the polled route
// and in both image routes. Downloads yield local paths, which are then resolved and fetched over
// the host's asset route, where the bytes must match what the gateway served.
constexpr const char* kTaskId = "9b2e6f4a-3c1d-4e5f-8a7b-6c5d4e3f2a1b";
// Goes in as a command argument and must reach the gateway as a header, not in the body.
constexpr const char* kKey = "4a3f3c3e-1b2d-4c5e-9f60-718293a4b5c6";

TEST(TasksFlowTest, SubmitPollDownloadAndShow) {
  test::TempDir home;
  const auto out = home / "out";
  ASSERT_TRUE(test::write_file(home / "secrets.json", R"({"backend-access-token-api-key":"tok"})"));
  // The path is put into the JSON unescaped, which works as long as it holds no quote or
  // backslash.
  ASSERT_TRUE(test::write_file(home / ".lumidra/config.json", R"({"output_dir":")" + out.string() + R"("})"));
  // Only the leading signature bytes are real; the rest is plain text, so a download step that
  // decoded the image would fail.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "first result";
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "second result";
  const std::string items = std::string("/v1/tasks/") + kTaskId + "/items/";

  test::FakeGateway fake;
  fake.script("POST /v1/tasks", {FakeReply::json(201, std::string(R"({"taskId":")") + kTaskId +
                                                          R"(","status":"queued","reservedCents":80})")});
  const std::string running = std::string(R"({"id":")") + kTaskId + R"(","status":"running","model":"m"})";
  const std::string done = std::string(R"({"id":")") + kTaskId + R"(","status":"succeeded","model":"m","items":[)" +
                           R"({"index":0,"status":"succeeded","resultUrl":"https://dl.example.net/0"},)" +
                           R"({"index":1,"status":"succeeded","resultUrl":"https://dl.example.net/1"}]})";
  // One reply for each of the two polls below, in this order.
  fake.script("GET /v1/tasks/" + std::string(kTaskId), {FakeReply::json(200, running), FakeReply::json(200, done)});
  // The bytes are scripted on the gateway's item route, although the task's resultUrl names
  // another host. The download must therefore go by task id and index.
  fake.script("GET " + items + "0/image", {FakeReply::text(200, png, "image/png")});
  fake.script("GET " + items + "1/image", {FakeReply::text(200, jpeg, "image/jpeg")});

  TestHost host(home.path(), {"--gateway", "127.0.0.1:" + std::to_string(fake.port()), "--gateway-ca", fake.ca_file()});
  ASSERT_GT(host.port, 0) << host.first_line;

  // One reference, converted by the media subsystem into a JPEG data URL.
  const auto reference = home / ".lumidra/assets/ref.jpg";
  std::filesystem::create_directories(reference.parent_path());
  std::filesystem::copy_file(std::filesystem::path(LUMIDRA_TESTDATA_DIR) / "exif-orientation/Landscape_6.jpg", reference);
  // Uses invoke instead of call to see the raw answer with its "ok" envelope. The second reference
  // path is empty and must be dropped, which the single image below confirms.
  auto submitted = host.invoke(
      "submit_task", std::string(R"({"model":"m","prompt":"a cat","negative":"","aspect":"1:1","resolution":"2k",)") +
                         R"("referencePaths":[")" + reference.string() + R"(",""],"useReferenceImages":true,)" +
                         R"("idempotencyKey":")" + kKey + "\"}",
      host.key);
  ASSERT_TRUE(submitted);
  // The scripted reply has no createdAt, so the host fills in an empty string.
  EXPECT_EQ(submitted->body, std::string(R"({"ok":true,"value":{"taskId":")") + kTaskId +
                           R"(","status":"queued","reservedCents":80,"createdAt":""}})");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("Idempotency-Key"), kKey);
  json::Value body = json::parse_bytes(fake.requests()[0].body).value();
  ASSERT_EQ(body["images"].items().size(), 1u);
  // rfind from position 0 tests the prefix only. "/9j/" is base64 for FF D8 FF, the bytes that
  // open a JPEG.
  EXPECT_EQ(std::string(body["images"].items()[0].as_string()).rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  const std::string sent = fake.requests()[0].body;
  // Start and end together pin the body's fields: "2k" is sent as "2K", and the empty negative
  // prompt, the reference flag and the key are absent.
  EXPECT_EQ(sent.rfind(R"({"aspectRatio":"1:1","imageSize":"2K","images":["data:image/jpeg;base64,)", 0), 0u);
  EXPECT_TRUE(sent.ends_with(R"("],"model":"m","prompt":"a cat"})"));

  json::Value task = host.call("get_task", std::string(R"({"taskId":")") + kTaskId + "\"}");
  EXPECT_EQ(task["status"].as_string(), "running");
  task = host.call("get_task", std::string(R"({"taskId":")") + kTaskId + "\"}");
  ASSERT_EQ(task["status"].as_string(), "succeeded");

  std::vector<std::string> paths;
  for (const auto& item : task["items"].items()) {
    json::Value path = host.call(
        "download_task_image", R"({"url":")" + std::string(item["resultUrl"].as_string()) + R"(","taskId":")" + kTaskId +
                                   R"(","index":)" + std::to_string(item["index"].as_u64()) + "}");
    ASSERT_TRUE(path.is_string());
    // A string starting with "error" counts as a failed download, so being a string is not enough.
    ASSERT_EQ(std::string(path.as_string()).rfind("error", 0), std::string::npos) << path.as_string();
    paths.emplace_back(path.as_string());
  }
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(std::filesystem::path(paths[0]).parent_path(), out);
  // The suffix is the item's index, and the extension follows the image's type: image/jpeg gives
  // .jpg.
  EXPECT_TRUE(paths[0].ends_with("_0.png"));
  EXPECT_TRUE(paths[1].ends_with("_1.jpg"));

  // Written without spaces so that it can also be compared directly with the compact result.
  std::string sources = "[\"" + paths[0] + "\",\"" + paths[1] + "\"]";
  json::Value resolved = host.call("resolve_result_paths", R"({"sources":)" + sources + R"(,"copies":[]})");
  ASSERT_TRUE(resolved.is_array()) << json::to_compact(resolved);
  EXPECT_EQ(json::to_compact(resolved), sources);

  auto c = host.client();
  // The asset route asks for no key; the scope check alone decides. The path is encoded because
  // the route decodes the raw target once.
  auto first = c.Get(("/asset/" + encode(paths[0])).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, png);
  auto second = c.Get(("/asset/" + encode(paths[1])).c_str());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, jpeg);
  // Only the admitted results are readable, not their folder's other files.
  ASSERT_TRUE(test::write_file(out / "other.png", png));
  auto other = c.Get(("/asset/" + encode((out / "other.png").string())).c_str());
  ASSERT_TRUE(other);
  // 403 means outside the scope; an allowed path with no file would give 404.
  EXPECT_EQ(other->status, 403);
}

}  // namespace
}  // namespace lumidra
