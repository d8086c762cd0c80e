// The capabilities, catalogue and balance commands against the fake gateway,
// with "config.json" in a temporary home and an in-memory credential store.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "config/app_config.h"
#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "gateway/cloud.h"
#include "gateway/commands.h"
#include "gateway/host_check.h"
#include "support/temp_dir.h"

namespace lumidra::gateway {
namespace {

using test::FakeGateway;
using test::FakeReply;
using test::ScopedEnv;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() {
    secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
    services.net = fake.environment();
    services.secrets = &secrets;
  }
  std::optional<config::CloudCapabilities> stored_caps() { return config::load_app_config(secrets).cloud_capabilities; }
  std::optional<config::CloudCatalog> stored_catalog() { return config::load_app_config(secrets).cloud_catalog; }

  test::TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv p1{"HTTPS_PROXY", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"ALL_PROXY", std::nullopt},
      p4{"all_proxy", std::nullopt};
  FakeGateway fake;
  config::MemorySecretStore secrets;
  GatewayServices services;
};

TEST_F(CloudTest, GatewayConfigAlwaysCarriesTheBuiltinAddress) {
  auto dir = home.path() / ".lumidra";
  std::filesystem::create_directories(dir);
  const std::string text = R"({"backend_url":"http://127.0.0.1:8080"})";
  std::ofstream(dir / "config.json") << text;
  EXPECT_EQ(gateway_config(secrets).backend_url, config::builtin_gateway_url());
  EXPECT_EQ(read_file(dir / "config.json"), text);
}

TEST_F(CloudTest, CapabilitiesAreFetchedStoredAndReturned) {
  struct Case {
    const char* body;
    bool brain_prompt;
  } cases[] = {
      {R"({"operations":{}})", false},
      {R"({"operations":{"brain_prompt":true}})", false},
      {R"({"operations":{"brainPrompt":true},"version":3})", true},
      {R"([[false,true]])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.script("GET /v1/capabilities", {FakeReply::json(200, c.body)});
    auto caps = refresh_capabilities(services);
    ASSERT_TRUE(caps.ok()) << caps.message();
    EXPECT_EQ(caps->brain_prompt, c.brain_prompt);
    EXPECT_FALSE(caps->model3d);
    ASSERT_TRUE(stored_caps());
    EXPECT_EQ(*stored_caps(), caps.value());
  }
  auto seen = fake.requests().back();
  EXPECT_EQ(seen.path, "/v1/capabilities");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
}

TEST_F(CloudTest, CapabilitiesFailuresLeaveTheCacheAlone) {
  fake.script("GET /v1/capabilities", {FakeReply::json(200, R"({"operations":{"model3d":true}})")});
  ASSERT_TRUE(refresh_capabilities(services).ok());
  struct Case {
    FakeReply reply;
    std::string message;
  } cases[] = {
      {FakeReply::json(200, "{}"), "解析云端能力失败：error decoding response body"},
      {FakeReply::json(200, R"({"operations":null})"), "解析云端能力失败：error decoding response body"},
      {FakeReply::json(200, ""), "解析云端能力失败：error decoding response body"},
      {FakeReply::json(200, "[]"), "解析云端能力失败：error decoding response body"},
      {FakeReply::json(200, R"({"operations":{"model3d":1}})"), "解析云端能力失败：error decoding response body"},
      {FakeReply::json(200, R"({"operations":{},"operations":{}})"), "解析云端能力失败：error decoding response body"},
      {FakeReply::json(204, ""), "解析云端能力失败：error decoding response body"},
      {FakeReply::json(404, R"({"error":{}})"), "云端能力接口返回 HTTP 404 Not Found"},
      {FakeReply::json(299, "{}"), "解析云端能力失败：error decoding response body"},
      {FakeReply::json(599, "{}"), "云端能力接口返回 HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.script("GET /v1/capabilities", {c.reply});
    auto caps = refresh_capabilities(services);
    ASSERT_FALSE(caps.ok());
    EXPECT_EQ(caps.message(), c.message);
    ASSERT_TRUE(stored_caps());
    EXPECT_TRUE(stored_caps()->model3d);
  }
}

TEST_F(CloudTest, NoCredentialFailsBeforeAnyLookup) {
  config::MemorySecretStore empty;
  services.secrets = &empty;
  EXPECT_EQ(refresh_capabilities(services).message(), std::string(kMissingCredentialMessage));
  EXPECT_EQ(refresh_catalog(services).message(), std::string(kMissingCredentialMessage));
  EXPECT_EQ(fake.resolver()->calls(), 0);
  EXPECT_EQ(get_balance(services).message(), "云端余额不可用：" + std::string(kMissingCredentialMessage));
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(CloudTest, HostRefusalIsTheCommandsError) {
  fake.resolver()->set(FakeGateway::gateway_host(), {"198.51.100.7", "172.16.0.3"});
  EXPECT_EQ(refresh_capabilities(services).message(), "地址解析到内网/本机，已阻止。");
  EXPECT_EQ(refresh_catalog(services).message(), "地址解析到内网/本机，已阻止。");
  EXPECT_EQ(get_balance(services).message(), "云端余额不可用：地址解析到内网/本机，已阻止。");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(CloudTest, SaveFailureReportsAndKeepsTheFile) {
  fake.script("GET /v1/capabilities", {FakeReply::json(200, R"({"operations":{"model3d":true}})")});
  ASSERT_TRUE(refresh_capabilities(services).ok());
  const auto dir = home.path() / ".lumidra";
  const std::string before = read_file(dir / "config.json");
  std::filesystem::remove(dir / "config.json.bak");
  std::filesystem::create_directories(dir / "config.json.bak" / "in-the-way");
  fake.script("GET /v1/capabilities", {FakeReply::json(200, R"({"operations":{"model3d":false}})")});
  auto caps = refresh_capabilities(services);
  ASSERT_FALSE(caps.ok());
  EXPECT_EQ(caps.message().rfind("保存能力配置失败：写入本地配置失败：备份旧数据失败：", 0), 0u) << caps.message();
  EXPECT_EQ(read_file(dir / "config.json"), before);
}

TEST_F(CloudTest, CatalogIsStoredAsRead) {
  fake.script("GET /v1/catalog",
              {FakeReply::json(200, R"({"models":[{"id":"m1","name":"One","prices":[{"quality":"hd","credits":5,"estimated_credits":7}],"unknown":1},{"id":"m1","name":"Dup"}],"maintenance":{"enabled":true,"message":"维护中"}})")});
  auto catalog = refresh_catalog(services);
  ASSERT_TRUE(catalog.ok()) << catalog.message();
  ASSERT_EQ(catalog->models.size(), 2u);
  EXPECT_EQ(catalog->models[0].prices.at(0).estimated_credits, 7);
  EXPECT_EQ(catalog->models[1].name, "Dup");
  EXPECT_TRUE(catalog->maintenance.enabled);
  ASSERT_TRUE(stored_catalog());
  EXPECT_EQ(*stored_catalog(), catalog.value());

  fake.script("GET /v1/catalog", {FakeReply::json(200, R"({"models":[]})")});
  ASSERT_TRUE(refresh_catalog(services).ok());
  EXPECT_TRUE(stored_catalog()->models.empty());
}

TEST_F(CloudTest, CatalogFailures) {
  fake.script("GET /v1/catalog", {FakeReply::json(200, R"({"models":[{"id":"keep","name":"K"}]})")});
  ASSERT_TRUE(refresh_catalog(services).ok());
  struct Case {
    std::vector<FakeReply> replies;
    std::string message;
    std::size_t requests;
  } cases[] = {
      {{FakeReply::json(200, R"({"models":[{"name":"no id"}]})")}, "解析云端目录失败：error decoding response body", 1},
      {{FakeReply::json(200, R"({"models":[{"id":"a","name":"b","prices":[{"quality":"q"}]}]})")},
       "解析云端目录失败：error decoding response body", 1},
      {{FakeReply::json(200, "null")}, "解析云端目录失败：error decoding response body", 1},
      {{FakeReply::json(200, "")}, "解析云端目录失败：error decoding response body", 1},
      {{FakeReply::json(204, "")}, "解析云端目录失败：error decoding response body", 1},
      {{FakeReply::json(404, "{}")}, "云端目录接口返回 HTTP 404 Not Found", 1},
      {{FakeReply::json(503, "{}"), FakeReply::json(503, "{}")}, "云端目录接口返回 HTTP 503 Service Unavailable", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.clear_requests();
    fake.script("GET /v1/catalog", c.replies);
    auto catalog = refresh_catalog(services);
    ASSERT_FALSE(catalog.ok());
    EXPECT_EQ(catalog.message(), c.message);
    EXPECT_EQ(fake.request_count(), c.requests);
    EXPECT_EQ(stored_catalog()->models.at(0).id, "keep");
  }
}

TEST_F(CloudTest, ConcurrentRefreshesKeepBothKeys) {
  fake.script("GET /v1/catalog", {FakeReply::json(200, R"({"models":[{"id":"m","name":"n"}]})")});
  fake.script("GET /v1/capabilities", {FakeReply::json(200, R"({"operations":{"imageGenerate":true}})")});
  std::thread a([&] { EXPECT_TRUE(refresh_catalog(services).ok()); });
  std::thread b([&] { EXPECT_TRUE(refresh_capabilities(services).ok()); });
  a.join();
  b.join();
  auto cfg = config::load_app_config(secrets);
  ASSERT_TRUE(cfg.cloud_catalog);
  ASSERT_TRUE(cfg.cloud_capabilities);
  EXPECT_TRUE(cfg.cloud_capabilities->image_generate);
}

TEST_F(CloudTest, Balance) {
  struct Case {
    std::vector<FakeReply> replies;
    std::optional<double> balance;
    std::string message;
  } cases[] = {
      {{FakeReply::json(200, R"({"balanceCredits":1250,"currency":"x"})")}, 1250, ""},
      {{FakeReply::json(200, R"({"balanceCredits":-30})")}, -30, ""},
      {{FakeReply::json(200, R"({"balanceCredits":12.5})")}, std::nullopt,
       "云端余额不可用：解析服务端余额失败：error decoding response body"},
      {{FakeReply::json(200, R"({"balanceCredits":"5"})")}, std::nullopt,
       "云端余额不可用：解析服务端余额失败：error decoding response body"},
      {{FakeReply::json(200, R"({"other":1})")}, std::nullopt,
       "云端余额不可用：解析服务端余额失败：error decoding response body"},
      {{FakeReply::json(503, "{}"), FakeReply::json(503, "{}")}, std::nullopt,
       "云端余额不可用：拉取服务端余额返回 HTTP 503 Service Unavailable"},
      {{FakeReply::json(401, "{}")}, std::nullopt, "云端余额不可用：拉取服务端余额返回 HTTP 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.script("GET /v1/balance", c.replies);
    auto balance = get_balance(services);
    if (c.balance) {
      ASSERT_TRUE(balance.ok()) << balance.message();
      EXPECT_EQ(balance.value(), *c.balance);
    } else {
      EXPECT_EQ(balance.message(), c.message);
    }
  }
}

TEST_F(CloudTest, SendFailureMessage) {
  fake.addresses()->route(FakeGateway::kGatewayAddress, test::closed_loopback_port());
  const std::string url = endpoint_url(config::builtin_gateway_url(), "/v1/balance");
  EXPECT_EQ(get_balance(services).message(),
            "云端余额不可用：拉取服务端余额失败：error sending request for url (" + url + ")");
}

TEST_F(CloudTest, CommandsAreRegistered) {
  lib::CommandTable table;
  register_commands(table, services);
  fake.script("GET /v1/balance", {FakeReply::json(200, R"({"balanceCredits":7})")});
  fake.script("GET /v1/capabilities", {FakeReply::json(200, R"({"operations":{}})")});
  const lib::Command* balance = table.find("get_balance");
  ASSERT_NE(balance, nullptr);
  lib::CallContext ctx("get_balance", balance->worker_failure, nullptr, nullptr);
  auto out = balance->run(ctx, lib::Payload{}, nullptr);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "7.0");
  const lib::Command* caps = table.find("refresh_capabilities");
  ASSERT_NE(caps, nullptr);
  lib::CallContext ctx2("refresh_capabilities", caps->worker_failure, nullptr, nullptr);
  auto caps_out = caps->run(ctx2, lib::Payload{}, nullptr);
  EXPECT_EQ(caps_out.text,
            R"({"model3d":false,"brainPrompt":false,"visionDescribe":false,"imageGenerate":false,"standardsAssistant":false,"multimodalPromptAuthor":false,"dynamicVideoBilling":false})");
  EXPECT_NE(table.find("refresh_catalog"), nullptr);
}

}  // namespace
}  // namespace lumidra::gateway
