// The HTTP client against the fake gateway: proxy rules, the direct fallback,
// redirects, body policies and request building. Every connection stays on
// loopback (the fake's address table refuses anything else).

#include <gtest/gtest.h>

#include <cstring>

#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "fake_gateway/fake_proxy.h"
#include "gateway/host_check.h"
#include "gateway/http.h"

namespace lumidra::gateway {
namespace {

using test::FakeGateway;
using test::FakeProxy;
using test::FakeReply;
using test::ScopedEnv;

// Clears every proxy variable for the test's duration.
struct NoProxyEnv {
  // Both spellings are cleared, because a proxy setting left in the developer's shell under either
  // one could reroute a test.
  ScopedEnv a{"HTTPS_PROXY", std::nullopt}, b{"https_proxy", std::nullopt}, c{"ALL_PROXY", std::nullopt},
      d{"all_proxy", std::nullopt}, e{"HTTP_PROXY", std::nullopt}, f{"http_proxy", std::nullopt},
      g{"NO_PROXY", std::nullopt}, h{"no_proxy", std::nullopt};
};

std::string gateway_url(const std::string& path) { return endpoint_url(config::builtin_gateway_url(), path); }

// Members are built in order, so the proxy variables are gone before the fake starts. A test that
// needs a proxy sets its own ScopedEnv before building the client; being a local, it is undone
// before the fixture restores the outer values.
class HttpTest : public ::testing::Test {
 protected:
  NoProxyEnv no_proxy_env;
  FakeGateway fake;
};

TEST_F(HttpTest, GetReachesFakeWithVerifiedTls) {
  fake.script("GET /v1/ping", {FakeReply::json(200, R"({"ok":true})")});
  auto client = build_http_client(10, fake.environment());
  ASSERT_TRUE(client.ok());
  Request req = make_request("GET", gateway_url("/v1/ping"));
  add_header(req, "Authorization", "Bearer tok", true);
  SendResult r = client->send(req);
  // ok() only says that an HTTP exchange took place; the status has to be checked separately.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.response().status, 200);
  EXPECT_EQ(r.response().body, R"({"ok":true})");
  ASSERT_EQ(fake.request_count(), 1u);
  auto seen = fake.requests()[0];
  // The connection lands on loopback, but SNI and Host still carry the gateway's name: only the
  // address is translated, so certificate checks run against the real name.
  EXPECT_EQ(seen.sni, FakeGateway::gateway_host());
  EXPECT_EQ(seen.header("Host"), FakeGateway::gateway_host());
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
}

TEST_F(HttpTest, UntrustedCertificateFailsAsConnectError) {
  auto env = fake.environment();
  test::FakeGateway other;  // another CA
  // The client now trusts a CA that did not sign the certificate served by fake. The handshake
  // fails, which counts as a connect error, and no HTTP request is ever recorded.
  env.ca_file = other.ca_file();
  auto client = build_http_client(10, env);
  SendResult r = client->send(make_request("GET", gateway_url("/v1/ping")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().connect);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HttpTest, RedirectIsReturnedNotFollowed) {
  FakeReply redirect = FakeReply::text(302, "");
  // Points at another host, so following it would lose the 302 and the Location value checked
  // below.
  redirect.headers = {{"Location", "https://dl.example.net/other"}};
  fake.script("GET /v1/r", {redirect});
  auto client = build_http_client(10, fake.environment());
  SendResult r = send_with_direct_fallback(*client, make_request("GET", gateway_url("/v1/r")), 15);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response().status, 302);
  EXPECT_EQ(r.response().header("location"), "https://dl.example.net/other");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(HttpTest, ErrorStatusesComeBackUnchanged) {
  // A 503 is a completed exchange, so the direct fallback does not act on it. Repeating a GET on
  // overload is hosted_get's job.
  fake.script("GET /v1/busy", {FakeReply::json(503, "{}")});
  auto client = build_http_client(10, fake.environment());
  SendResult r = send_with_direct_fallback(*client, make_request("GET", gateway_url("/v1/busy")), 15);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response().status, 503);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(ProxyRuleTest, BypassTable) {
  ProxyRule rule{parse_url("http://proxy.example:3128").value()};
  struct Case {
    const char* target;
    bool direct;
  } cases[] = {
      {"https://LOCALHOST/", true},     {"https://127.0.0.5/", true},      {"https://10.1.2.3/", true},
      {"https://172.20.0.1/", true},    {"https://192.168.0.10/", true},   {"https://0.0.0.0/", true},
      {"https://[::1]/", true},         {"https://[::]/", true},           {"https://0.0.0.1/", false},
      {"https://169.254.169.254/", false}, {"https://100.64.0.1/", false}, {"https://localhost./", false},
      {"https://x.localhost/", false},  {"https://[fc00::1]/", false},     {"https://gateway.example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto decision = rule.proxy_for_url(parse_url(c.target).value());
    // An empty decision means a direct connection, hence the negation.
    EXPECT_EQ(!decision.has_value(), c.direct);
    if (decision) {
      EXPECT_EQ(*decision, "http://proxy.example:3128");
    }
  }
}

TEST(ProxyRuleTest, PortsAreExplicit) {
  // A missing port is filled in from the scheme: 80 for http, 443 for https, 1080 for socks5 and
  // socks5h. A given port such as 9050 stays, and so do the user name and password.
  struct Case {
    const char* proxy;
    const char* text;
  } cases[] = {
      {"http://p.example", "http://p.example:80"},
      {"https://p.example", "https://p.example:443"},
      {"socks5://p.example", "socks5://p.example:1080"},
      {"socks5h://u:pw@p.example", "socks5h://u:pw@p.example:1080"},
      {"socks4://p.example:9050", "socks4://p.example:9050"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(ProxyRule{parse_url(c.proxy).value()}.proxy_text(), c.text);
  }
}

TEST_F(HttpTest, ProxyTunnelNeverSeesTheCredential) {
  // The proxy passes its tunnel on to the fake's port, so the TLS session still ends at the fake
  // and the proxy sees just the CONNECT head.
  FakeProxy proxy(FakeProxy::Mode::kTunnel, fake.port());
  ScopedEnv env("ALL_PROXY", proxy.url());
  fake.script("GET /v1/ping", {FakeReply::json(200, "{}")});
  auto client = build_http_client(10, fake.environment());
  Request req = make_request("GET", gateway_url("/v1/ping"));
  add_header(req, "Authorization", "Bearer secret-token", true);
  SendResult r = client->send(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.response().status, 200);
  ASSERT_EQ(proxy.heads().size(), 1u);
  const std::string head = proxy.heads()[0];
  // rfind with position 0 can match only at the start, so this is a prefix test. The proxy is
  // given the host name, not an address.
  EXPECT_EQ(head.rfind("CONNECT " + FakeGateway::gateway_host() + ":443 ", 0), 0u) << head;
  EXPECT_EQ(head.find("secret-token"), std::string::npos);
  EXPECT_EQ(head.find("Authorization"), std::string::npos);
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer secret-token");
  // The translation was never asked for the origin: the proxy dialled it.
  EXPECT_EQ(fake.resolver()->calls_for(FakeGateway::gateway_host()), 0);
}

TEST_F(HttpTest, NoProxyHasNoEffectOnceOurRuleIsInstalled) {
  FakeProxy proxy(FakeProxy::Mode::kTunnel, fake.port());
  ScopedEnv env("HTTPS_PROXY", proxy.url());
  // An exclusion of "*" would normally turn the proxy off for every host; the single CONNECT
  // counted below shows that it does not here.
  ScopedEnv exclusions("NO_PROXY", "*");
  fake.script("GET /v1/ping", {FakeReply::json(200, "{}")});
  auto client = build_http_client(10, fake.environment());
  ASSERT_TRUE(client->send(make_request("GET", gateway_url("/v1/ping"))).ok());
  EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST_F(HttpTest, ProxyRefusingConnectFallsBackOnceDirectly) {
  // This proxy accepts the TCP connection and then refuses CONNECT, so the failure comes later
  // than with a closed port but must lead to the same fallback.
  FakeProxy proxy(FakeProxy::Mode::kRefuse, fake.port());
  ScopedEnv env("HTTPS_PROXY", proxy.url());
  fake.script("GET /v1/ping", {FakeReply::json(200, R"({"direct":true})")});
  auto client = build_http_client(10, fake.environment());
  SendResult r = send_with_direct_fallback(*client, make_request("GET", gateway_url("/v1/ping")), 15);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.response().body, R"({"direct":true})");
  // One try through the proxy and one direct request: the fallback neither repeats the proxy nor
  // sends twice.
  EXPECT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(HttpTest, ProxyRefusingTcpFallsBackOnceDirectly) {
  ScopedEnv env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
  fake.script("GET /v1/ping", {FakeReply::json(200, "{}")});
  auto client = build_http_client(10, fake.environment());
  // A plain send() has no fallback, so it shows the raw connect error that
  // send_with_direct_fallback reacts to in the next call.
  SendResult first = client->send(make_request("GET", gateway_url("/v1/ping")));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().connect);
  SendResult r = send_with_direct_fallback(*client, make_request("GET", gateway_url("/v1/ping")), 15);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The two tries through the dead proxy never reached the gateway; the one request is the direct
  // one.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(HttpTest, StreamingBodyIsNotResent) {
  ScopedEnv env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
  fake.script("POST /v1/media/upload", {FakeReply::json(200, "{}")});
  auto client = build_http_client(10, fake.environment());
  Request req = make_request("POST", gateway_url("/v1/media/upload"));
  std::string data = "payload";
  std::size_t offset = 0;
  // The reader can be used once: offset moves forward and is never rewound, so a second send would
  // find no bytes. It captures data and offset by reference, so both must outlive the send. At the
  // end k is 0, which marks the end of the body.
  req.body_stream = [&](char* buf, std::size_t n) {
    std::size_t k = std::min(n, data.size() - offset);
    std::memcpy(buf, data.data() + offset, k);
    offset += k;
    return k;
  };
  req.body_stream_length = data.size();
  SendResult r = send_with_direct_fallback(*client, req, 15);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().connect);
  // The same dead proxy makes a GET fall back, but a streamed body stops at the connect error and
  // nothing goes out directly.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HttpTest, TotalTimeoutIsNotAConnectErrorAndNotRetried) {
  FakeReply slow = FakeReply::json(200, "{}");
  // 2500 ms is well past the client's 1 s total timeout, while the connection itself succeeds.
  slow.delay = std::chrono::milliseconds(2500);
  fake.script("GET /v1/slow", {slow});
  auto client = build_http_client(1, fake.environment());
  SendResult r = send_with_direct_fallback(*client, make_request("GET", gateway_url("/v1/slow")), 15);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().timeout);
  // The fallback acts on connect errors. A timeout is kept apart from them because the gateway may
  // already have the request, as the count of 1 below shows.
  EXPECT_FALSE(r.error().connect);
  EXPECT_EQ(r.error().text(), "error sending request for url (" + gateway_url("/v1/slow") + ")");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(HttpTest, UnparsableProxyValueIsReportedRedacted) {
  // The expected lines are exact. An empty value is still reported, which leaves two spaces where
  // it would stand; a value without a scheme is printed as it is; in the last one the user name
  // and password become "***" even though the URL does not parse.
  struct Case {
    const char* value;
    const char* line;
  } cases[] = {
      {"", "[http_client] 解析系统代理  失败：relative URL without a base\n"},
      {"127.0.0.1:7890", "[http_client] 解析系统代理 127.0.0.1:7890 失败：relative URL without a base\n"},
      {"http://user:pw@[::1", "[http_client] 解析系统代理 http://***@[::1 失败：invalid IPv6 address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("HTTPS_PROXY", c.value);
    ::testing::internal::CaptureStderr();
    // The line is printed while the client is being built, so the capture has to surround this
    // call.
    auto client = build_http_client(10, fake.environment());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    // A bad proxy value is only reported; building still succeeds.
    EXPECT_TRUE(client.ok());
  }
}

TEST_F(HttpTest, AutomaticSelectionReadsAValueWithoutScheme) {
  // "127.0.0.1:PORT" is no URL for our own rule, but the automatic selection
  // takes it as an http proxy.
  FakeProxy proxy(FakeProxy::Mode::kTunnel, fake.port());
  ScopedEnv env("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  fake.script("GET /v1/ping", {FakeReply::json(200, "{}")});
  ::testing::internal::CaptureStderr();
  // Building prints the parse complaint for this value too. The capture keeps it out of the test
  // output, and its text is checked in the test above.
  auto client = build_http_client(10, fake.environment());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(client->send(make_request("GET", gateway_url("/v1/ping"))).ok());
  EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST_F(HttpTest, DirectClientIgnoresProxyVariables) {
  FakeProxy proxy(FakeProxy::Mode::kTunnel, fake.port());
  ScopedEnv env("HTTPS_PROXY", proxy.url());
  fake.script("GET /v1/ping", {FakeReply::json(200, "{}")});
  // no_proxy() on the builder wins over HTTPS_PROXY, which is still set at this point; the empty
  // proxy record below proves it.
  auto client = new_client_builder(10, fake.environment()).no_proxy().build();
  ASSERT_TRUE(client->send(make_request("GET", gateway_url("/v1/ping"))).ok());
  EXPECT_TRUE(proxy.heads().empty());
}

TEST_F(HttpTest, HeaderValuesAreValidatedBeforeSending) {
  auto client = build_http_client(10, fake.environment());
  // The NUL case passes its length of 3, because a plain literal would end at "a" and test
  // nothing.
  for (const std::string& bad : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("a\0b", 3)}) {
    Request req = make_request("GET", gateway_url("/v1/ping"));
    add_header(req, "Authorization", "Bearer " + bad, true);
    SendResult r = send_with_direct_fallback(*client, req, 15);
    ASSERT_FALSE(r.ok());
    // A bad value does not fail in add_header; it surfaces from the send as a builder error, whose
    // text leaves out the value.
    EXPECT_EQ(r.error().kind, HttpError::Kind::kBuilder);
    EXPECT_EQ(r.error().text(), "builder error");
  }
  // A tab and bytes above 0x7F are allowed, so UTF-8 text passes.
  EXPECT_TRUE(is_valid_header_value("Bearer abc\tdef \xE4\xB8\xAD"));
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HttpTest, OnlyHttpsTargets) {
  auto client = build_http_client(10, fake.environment());
  SendResult r = client->send(make_request("GET", "http://" + FakeGateway::gateway_host() + "/v1/ping"));
  ASSERT_FALSE(r.ok());
  // The scheme is refused while the request is being built, so this is a builder error and not a
  // connect error.
  EXPECT_EQ(r.error().kind, HttpError::Kind::kBuilder);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HttpTest, TranslationRefusesNonDocumentationPeers) {
  // The name now resolves to an address outside the documentation ranges. The fake's table refuses
  // to translate it, so the dial fails as a connect error and nothing leaves loopback.
  fake.resolver()->set(FakeGateway::gateway_host(), {"8.8.8.8"});
  auto client = build_http_client(10, fake.environment());
  SendResult r = client->send(make_request("GET", gateway_url("/v1/ping")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().connect);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HttpTest, BodyPolicies) {
  // 10000 bytes meet caps of 10000 and 9999 below, one exactly at the limit and one a single byte
  // under it.
  const std::string big(10000, 'x');
  fake.script("GET /declared", {FakeReply::text(200, big)});
  // A chunked reply declares no length, so the cap can be enforced only by counting bytes as they
  // arrive.
  fake.script("GET /chunked", {[&] {
                auto r = FakeReply::text(200, big);
                r.chunked = true;
                return r;
              }()});
  fake.script("GET /cut", {[&] {
                auto r = FakeReply::text(200, "abc");
                // Promises 100 bytes but sends 3, so the body ends early and reads as an error.
                r.declared_length = 100;
                return r;
              }()});
  auto client = build_http_client(10, fake.environment());
  struct Case {
    const char* path;
    BodyPlan plan;
    BodyState state;
    // Zero in every row except the complete ones: bytes read before a cap or an error are not
    // handed out.
    std::size_t size;
  } cases[] = {
      {"/declared", BodyPlan::buffer(9999), BodyState::kOverCap, 0},
      {"/declared", BodyPlan::buffer(10000), BodyState::kComplete, 10000},
      {"/chunked", BodyPlan::buffer(9999), BodyState::kOverCap, 0},
      {"/chunked", BodyPlan::buffer(10000), BodyState::kComplete, 10000},
      {"/declared", BodyPlan::discard(), BodyState::kDiscarded, 0},
      {"/cut", BodyPlan::buffer(), BodyState::kReadError, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = make_request("GET", gateway_url(c.path));
    BodyPlan plan = c.plan;
    // The policy receives the response head, so it can settle the plan before the body is read. It
    // captures its own copy of the plan.
    req.body_policy = [plan](const ResponseHead&) { return plan; };
    SendResult r = client->send(req);
    // Even the cut and over-cap bodies give ok(): once a head has arrived, trouble with the body
    // shows in body_state and not as a failed send.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.response().body_state, c.state);
    EXPECT_EQ(r.response().body.size(), c.size);
  }
}

TEST_F(HttpTest, DroppedConnectionIsNotAConnectError) {
  fake.script("GET /v1/drop", {[] {
                FakeReply r;
                r.drop = true;
                return r;
              }()});
  auto client = build_http_client(10, fake.environment());
  SendResult r = send_with_direct_fallback(*client, make_request("GET", gateway_url("/v1/drop")), 15);
  ASSERT_FALSE(r.ok());
  // The connection was made and the request arrived before the drop, so this is no connect error
  // and the fallback does not send it again.
  EXPECT_FALSE(r.error().connect);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(ReasonPhraseTest, Table) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  // A code without a known phrase keeps its number and gets a fixed placeholder.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace lumidra::gateway

namespace lumidra::gateway {
namespace {

TEST_F(HttpTest, FakeRoutesMatchPrefixesAndRepeatTheLastReply) {
  // Two replies serve three matching calls: a takes n=1, b takes n=2, and c gets n=2 again. Other
  // tests rely on this repetition when they script a single reply for several attempts.
  fake.script("GET /v1/tasks/*", {FakeReply::json(200, R"({"n":1})"), FakeReply::json(200, R"({"n":2})")});
  auto client = build_http_client(10, fake.environment());
  std::vector<std::string> bodies;
  // The query on b plays no part in route matching and is recorded separately. The last path
  // matches no script and gets the fake's own NOT_FOUND body.
  for (const char* path : {"/v1/tasks/a", "/v1/tasks/b?x=1", "/v1/tasks/c", "/v1/other"})
    bodies.push_back(client->send(make_request("GET", gateway_url(path))).response().body);
  EXPECT_EQ(bodies[0], R"({"n":1})");
  EXPECT_EQ(bodies[1], R"({"n":2})");
  EXPECT_EQ(bodies[2], R"({"n":2})");
  EXPECT_EQ(bodies[3], R"({"error":{"code":"NOT_FOUND","message":"no scripted reply"}})");
  EXPECT_EQ(fake.requests()[1].query, "x=1");
}

}  // namespace
}  // namespace lumidra::gateway
