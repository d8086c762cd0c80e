// The blocked-address rule, the URL checks and the host check, with the test
// resolver (no real DNS) and once with the production environment.

#include <gtest/gtest.h>

#include "fake_gateway/fake_gateway.h"
#include "gateway/host_check.h"

namespace lumidra::gateway {
namespace {

using test::TestResolver;

TEST(BlockedIpTest, Table) {
  struct Case {
    const char* ip;
    bool blocked;
  } cases[] = {
      {"0.0.0.0", true},          {"0.1.2.3", true},           {"10.0.0.1", true},
      {"100.63.255.255", false},  {"100.64.0.1", true},        {"100.127.255.255", true},
      {"100.128.0.1", false},     {"127.0.0.1", true},         {"127.255.255.255", true},
      {"169.253.0.1", false},     {"169.254.169.254", true},   {"172.15.255.255", false},
      {"172.16.0.1", true},       {"172.31.255.255", true},    {"172.32.0.1", false},
      {"192.168.0.1", true},      {"192.167.0.1", false},      {"224.0.0.1", true},
      {"239.255.255.255", true},  {"240.0.0.1", false},        {"255.255.255.255", false},
      {"8.8.8.8", false},         {"198.51.100.7", false},     {"::", true},
      {"::1", true},              {"::2", false},              {"fc00::1", true},
      {"fdff::1", true},          {"fe00::1", false},          {"fe80::1", true},
      {"febf::1", true},          {"fec0::1", false},          {"ff02::1", true},
      {"::ffff:192.168.1.1", true}, {"::ffff:8.8.8.8", false}, {"::ffff:0.0.0.0", true},
      {"::127.0.0.1", false},     {"64:ff9b::a00:1", false},   {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = IpAddress::parse(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(is_blocked_ip(*ip), c.blocked);
  }
}

TEST(ParseHttpsUrlTest, Messages) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
    const char* href;
  } cases[] = {
      {"  HTTPS://Gateway.Example.COM  ", nullptr, "https://gateway.example.com/"},
      {"http://gateway.example.com", "地址必须使用 HTTPS，已阻止以防密钥泄露或内容篡改。", nullptr},
      {"ftp://gateway.example.com", "地址必须使用 HTTPS，已阻止以防密钥泄露或内容篡改。", nullptr},
      {"not a url", "无法解析地址：relative URL without a base", nullptr},
      {"", "无法解析地址：relative URL without a base", nullptr},
      {"https://", "无法解析地址：empty host", nullptr},
      {"https://user:pw@example.com:8443/p?q", nullptr, "https://user:pw@example.com:8443/p?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_https_url(c.url);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r->href(), c.href);
    }
  }
}

NetworkEnvironment env_with(std::shared_ptr<TestResolver> resolver) {
  NetworkEnvironment env;
  env.resolver = std::move(resolver);
  return env;
}

TEST(CheckPublicHttpsHostTest, LiteralsNeedNoLookup) {
  auto resolver = std::make_shared<TestResolver>();
  auto env = env_with(resolver);
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"https://127.0.0.1", "地址指向内网/本机，已阻止。"},
      {"https://2130706433", "地址指向内网/本机，已阻止。"},
      {"https://0x7f.1", "地址指向内网/本机，已阻止。"},
      {"https://[::1]", "地址指向内网/本机，已阻止。"},
      {"https://[::ffff:192.168.1.1]", "地址指向内网/本机，已阻止。"},
      {"https://255.255.255.255", nullptr},
      {"https://240.0.0.1", nullptr},
      {"https://[2001:db8::1]", nullptr},
      {"https://invalid", "地址使用保留的 .invalid 域名，已阻止。"},
      {"https://INVALID", "地址使用保留的 .invalid 域名，已阻止。"},
      {"https://gateway.Example.INVALID", "地址使用保留的 .invalid 域名，已阻止。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Status s = check_public_https_host(c.url, env);
    if (c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.error);
    } else {
      EXPECT_TRUE(s.ok()) << s.message();
    }
  }
  EXPECT_EQ(resolver->calls(), 0);
}

TEST(CheckPublicHttpsHostTest, ResolvedNames) {
  auto resolver = std::make_shared<TestResolver>();
  resolver->set("public.example", {"198.51.100.1", "2001:db8::1"});
  resolver->set("mixed.example", {"198.51.100.1", "10.0.0.1"});
  resolver->set("mapped.example", {"::ffff:127.0.0.1"});
  resolver->set("invalid.example", {"198.51.100.2"});
  auto env = env_with(resolver);
  EXPECT_TRUE(check_public_https_host("https://public.example", env).ok());
  EXPECT_EQ(check_public_https_host("https://mixed.example", env).message(), "地址解析到内网/本机，已阻止。");
  EXPECT_EQ(check_public_https_host("https://mapped.example", env).message(), "地址解析到内网/本机，已阻止。");
  EXPECT_EQ(check_public_https_host("https://unknown.example", env).message(),
            "域名解析失败，已默认拒绝以防 SSRF。");
  // "invalid" as a first label goes on to resolution.
  EXPECT_TRUE(check_public_https_host("https://invalid.example", env).ok());
  EXPECT_EQ(resolver->calls_for("invalid.example"), 1);
}

class ThrowingResolver final : public Resolver {
 public:
  Result<std::vector<IpAddress>> resolve(const std::string&) override { throw std::runtime_error("boom"); }
};

TEST(CheckPublicHttpsHostTest, FailedWorkerHasItsMessage) {
  NetworkEnvironment env;
  env.resolver = std::make_shared<ThrowingResolver>();
  EXPECT_EQ(check_public_https_host("https://name.example", env).message(), "主机安全校验任务异常。");
}

TEST(CheckGatewayHostTest, BlankPassesWithoutCheck) {
  auto resolver = std::make_shared<TestResolver>();
  auto env = env_with(resolver);
  EXPECT_TRUE(check_gateway_host("   ", env).ok());
  EXPECT_EQ(resolver->calls(), 0);
  EXPECT_EQ(check_gateway_host("http://127.0.0.1:8080", env).message(),
            "地址必须使用 HTTPS，已阻止以防密钥泄露或内容篡改。");
}

TEST(CheckGatewayHostTest, BuiltinAddressIsHttpsHostOnly) {
  auto url = parse_https_url(config::builtin_gateway_url());
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), std::string(config::builtin_gateway_url()) + "/");
  EXPECT_FALSE(url->port);
}

// The production environment resolves for real (the hosts file answers
// "localhost") and refuses loopback; nothing is sent.
TEST(ProductionEnvironmentTest, RefusesLoopback) {
  auto env = NetworkEnvironment::system();
  EXPECT_FALSE(env.translate);
  EXPECT_TRUE(env.ca_file.empty());
  EXPECT_EQ(check_public_https_host("https://localhost", env).message(), "地址解析到内网/本机，已阻止。");
  EXPECT_EQ(check_public_https_host("https://127.0.0.1", env).message(), "地址指向内网/本机，已阻止。");
}

TEST(EndpointUrlTest, TrailingSlashesRemoved) {
  EXPECT_EQ(endpoint_url("https://g.example", "/v1/tasks"), "https://g.example/v1/tasks");
  EXPECT_EQ(endpoint_url("https://g.example///", "/v1/tasks"), "https://g.example/v1/tasks");
}

TEST(LookupWithTimeoutTest, Outcomes) {
  auto resolver = std::make_shared<TestResolver>();
  resolver->set("a.example", {"198.51.100.1"});
  resolver->set("slow.example", {"198.51.100.1"});
  resolver->delay("slow.example", std::chrono::milliseconds(400));
  std::shared_ptr<Resolver> r = resolver;
  auto ok = lookup_host_with_timeout(r, "a.example", 8443);
  ASSERT_EQ(ok.kind, LookupOutcome::Kind::kAddresses);
  EXPECT_EQ(ok.addresses.at(0).port, 8443);
  EXPECT_EQ(lookup_host_with_timeout(r, "none.example", 443).kind, LookupOutcome::Kind::kError);
  EXPECT_EQ(lookup_host_with_timeout(r, "slow.example", 443, std::chrono::milliseconds(50)).kind,
            LookupOutcome::Kind::kTimeout);
}

}  // namespace
}  // namespace lumidra::gateway
