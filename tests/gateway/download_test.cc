// The secure download client: URL rules, the bounded lookup, pinning, no
// proxy and no redirects.

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "fake_gateway/fake_proxy.h"
#include "gateway/download.h"
#include "gateway/host_check.h"

namespace lumidra::gateway {
namespace {

using test::FakeGateway;
using test::FakeProxy;
using test::FakeReply;

class DownloadTest : public ::testing::Test {
 protected:
  FakeGateway fake;
  NetworkEnvironment env = fake.environment();
};

TEST_F(DownloadTest, Refusals) {
  fake.resolver()->set("localhost", {"127.0.0.1", "::1"});
  fake.resolver()->set("mixed.example.net", {"203.0.113.5", "192.168.1.9"});
  fake.resolver()->set("empty.example.net", {});
  struct Case {
    const char* url;
    const char* message;
  } cases[] = {
      {"https://localhost/a.png", "下载地址指向内网/本机，已阻止。"},
      {"https://[::1]/a.png", "下载地址指向内网/本机，已阻止。"},
      {"https://10.0.0.8/a.png", "下载地址指向内网/本机，已阻止。"},
      {"https://Example.INVALID/a.png", "下载地址使用保留域名。"},
      {"https://invalid/a.png", "下载地址使用保留域名。"},
      {"https://user@dl.example.net/a.png", "下载地址必须为不含凭据的 HTTPS 地址。"},
      {"https://:pw@dl.example.net/a.png", "下载地址必须为不含凭据的 HTTPS 地址。"},
      {"https://mixed.example.net/a.png", "下载地址指向内网/本机，已阻止。"},
      {"https://empty.example.net/a.png", "下载地址指向内网/本机，已阻止。"},
      {"https://unknown.example.net/a.png", "下载域名解析失败"},
      {"http://dl.example.net/a.png", "地址必须使用 HTTPS，已阻止以防密钥泄露或内容篡改。"},
      {"dl.example.net/a.png", "无法解析地址：relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = secure_download_client(c.url, 120, env);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.message(), c.message);
  }
  EXPECT_EQ(fake.resolver()->calls_for("example.invalid"), 0);
  EXPECT_EQ(fake.resolver()->calls_for("invalid"), 0);
  EXPECT_TRUE(fake.addresses()->peers().empty());
}

TEST_F(DownloadTest, CheckOnItsOwnHasItsOwnMessages) {
  EXPECT_EQ(check_download_url(parse_url("http://dl.example.net/").value(), env).message(),
            "下载地址必须为不含凭据的 HTTPS 地址。");
  EXPECT_EQ(check_download_url(parse_url("ftp://dl.example.net/").value(), env).message(),
            "下载地址必须为不含凭据的 HTTPS 地址。");
  auto ok = check_download_url(parse_url("https://dl.example.net:8443/x").value(), env);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->at(0).port, 8443);
  EXPECT_EQ(ok->at(0).ip.to_string(), "203.0.113.10");
}

TEST_F(DownloadTest, SlowLookupTimesOut) {
  fake.resolver()->delay("dl.example.net", std::chrono::milliseconds(6000));
  auto client = secure_download_client("https://dl.example.net/a.png", 120, env);
  EXPECT_EQ(client.message(), "下载域名解析超时");
}

TEST_F(DownloadTest, PinnedDirectConnectionOnTheUrlPort) {
  fake.script("GET /files/a.png", {FakeReply::text(200, "PNGDATA", "image/png")});
  FakeProxy proxy(FakeProxy::Mode::kTunnel, fake.port());
  test::ScopedEnv env_proxy("HTTPS_PROXY", proxy.url());
  auto client = secure_download_client("https://DL.example.net:8443/files/a.png", 120, env);
  ASSERT_TRUE(client.ok()) << client.message();
  SendResult r = client->send(make_request("GET", "https://DL.example.net:8443/files/a.png"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.response().body, "PNGDATA");
  EXPECT_TRUE(proxy.heads().empty());
  EXPECT_EQ(fake.resolver()->calls_for("dl.example.net"), 1);  // the check's lookup only
  auto peers = fake.addresses()->peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ip.to_string(), "203.0.113.10");
  EXPECT_EQ(peers[0].port, 8443);
  EXPECT_EQ(fake.requests().at(0).sni, "dl.example.net");
}

TEST_F(DownloadTest, RedirectReachesTheCaller) {
  FakeReply redirect = FakeReply::text(302, "");
  redirect.headers = {{"Location", "https://10.0.0.1/secret"}};
  fake.script("GET /r", {redirect});
  auto client = secure_download_client("https://dl.example.net/r", 120, env);
  SendResult r = client->send(make_request("GET", "https://dl.example.net/r"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response().status, 302);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(DownloadTest, PeerOutsideThePinnedListIsNeverDialled) {
  auto client = new_client_builder(120, env)
                    .no_proxy()
                    .pin("203.0.113.10", {{*IpAddress::parse("203.0.113.10"), 443}})
                    .build();
  SendResult r = client->send(make_request("GET", "https://203.0.113.11/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().connect);
  EXPECT_TRUE(fake.addresses()->peers().empty());
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace lumidra::gateway
