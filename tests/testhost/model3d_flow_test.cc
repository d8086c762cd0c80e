// One white model through the test host as the interface makes it: submit a
// 3D job to the fake gateway, poll it, save the model with its origin, find
// it by the job, page the library and read the GLB back.

#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "fake_gateway/fake_gateway.h"
#include "imaging/encode.h"
#include "json/value.h"
#include "model3d_assets/glb_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "testhost/host_process.h"

namespace lumidra {
namespace {

using test::FakeReply;

// Follows one 3D model through a real test host, with a fake gateway running inside the test. Each
// step uses what the one before returned: the job is submitted and polled, its id is saved with
// the model, and that id then finds the model again. The paths in the save reply are used to read
// the GLB and the recipe back.
constexpr const char* kRequestId = "5f0c6f1e-8a3b-4c2d-9e1f-0a1b2c3d4e5f";
constexpr const char* kJobId = "7d9e8f10-1a2b-4c3d-8e4f-5a6b7c8d9e0f";

TEST(Model3dFlowTest, JobToSavedModelAndBack) {
  test::TempDir home;
  ASSERT_TRUE(test::write_file(home / "secrets.json", R"({"backend-access-token-api-key":"tok"})"));
  imaging::Image img;
  img.width = 8;
  img.height = 8;
  img.channels = 3;
  // 8 * 8 pixels with 3 channels make 192 samples, all of the same grey.
  img.pixels.assign(192, 120);
  const auto photo = home / "photo.png";
  ASSERT_TRUE(test::write_file(photo, imaging::encode_png(img).value()));

  test::FakeGateway fake;
  // One body serves both submission and polling, and it is already "succeeded", so the test never
  // has to wait.
  const std::string job = std::string(R"({"id":")") + kJobId + R"(","status":"succeeded","recipe":{"parts":[]}})";
  fake.script("POST /v1/model3d/jobs", {FakeReply::json(201, job)});
  fake.script("GET /v1/model3d/jobs/*", {FakeReply::json(200, job)});
  // The gateway must exist first, as its port and certificate file are the host's arguments. Being
  // declared later, the host is also stopped first.
  TestHost host(home.path(), {"--gateway", "127.0.0.1:" + std::to_string(fake.port()), "--gateway-ca", fake.ca_file()});
  ASSERT_GT(host.port, 0) << host.first_line;

  json::Value submitted = host.call("submit_model3d_job",
                                 std::string(R"({"requestId":")") + kRequestId + R"(","instructions":"椅子",)" +
                                     R"("referencePaths":[")" + photo.string() + R"("]})");
  ASSERT_EQ(submitted["id"].as_string(), kJobId) << json::to_compact(submitted);
  // Polls by the request id, not the job id; the flag must reach the gateway as byRequest=1.
  json::Value polled = host.call("get_model3d_job", std::string(R"({"id":")") + kRequestId + R"(","byRequest":true})");
  EXPECT_EQ(polled["status"].as_string(), "succeeded");
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.requests()[1].query, "byRequest=1");

  const std::string glb = model3d::testing::glb_bytes(R"({"asset":{"version":"2.0"}})");
  // The jobId in the context is what find_model3d_asset looks up below.
  json::Value saved = host.call("save_model3d_asset",
                             R"({"name":"椅子","glbBase64":")" + base64_encode(glb) +
                                 R"(","recipe":"{\"parts\":[]}","context":{"jobId":")" + kJobId + R"("},)" +
                                 R"("camera":{"position":[1,1,1],"target":[0,0,0],"fov":45}})");
  ASSERT_TRUE(saved.is_object()) << json::to_compact(saved);
  const std::string id(saved["id"].as_string());

  json::Value found = host.call("find_model3d_asset", std::string(R"({"jobId":")") + kJobId + "\"}");
  EXPECT_EQ(found["id"].as_string(), id);
  EXPECT_EQ(found["camera"]["fov"].as_u64(), 45u);
  json::Value page = host.call("list_model3d_assets", R"({"offset":0})");
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_FALSE(page["hasMore"].as_bool());
  json::Value read = host.call("read_model3d_asset", R"({"path":")" + std::string(saved["localPath"].as_string()) + "\"}");
  // The model comes back as base64 text, so it is compared with the encoded bytes.
  EXPECT_EQ(read.as_string(), base64_encode(glb));
  json::Value recipe =
      host.call("read_model3d_recipe", R"({"path":")" + std::string(saved["recipePath"].as_string()) + "\"}");
  EXPECT_EQ(recipe.as_string(), R"({"parts":[]})");
}

}  // namespace
}  // namespace lumidra
