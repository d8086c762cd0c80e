// The hosted GET's retry rules and the message helpers, against the fake.

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "gateway/host_check.h"
#include "gateway/hosted.h"

namespace lumidra::gateway {
namespace {

using test::FakeGateway;
using test::FakeReply;

// Runs hosted_get against a scripted loopback gateway to pin down when a GET is sent a second
// time, then checks the helpers that turn reply headers, long text and error causes into messages.
// The fixture clears the proxy variables before the fake starts, so a client built by get() has no
// proxy to pick up. A typical case scripts replies, calls get() and compares the SendResult with
// what the fake recorded, since the request count is what tells a retry from a single send.
class HostedGetTest : public ::testing::Test {
 protected:
  test::ScopedEnv p1{"HTTPS_PROXY", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"ALL_PROXY", std::nullopt},
      p4{"all_proxy", std::nullopt};
  FakeGateway fake;
  std::string url = endpoint_url(config::builtin_gateway_url(), "/v1/balance");

  // Builds a fresh client per call so that a test can choose its own timeout in seconds and its
  // own token.
  SendResult get(std::uint64_t timeout = 15, std::string token = "tok") {
    auto client = build_http_client(timeout, fake.environment());
    return hosted_get(*client, url, token);
  }
};

TEST_F(HostedGetTest, RetriesOnceAfterPauseOnPassingOverload) {
  for (int status : {429, 502, 503, 504}) {
    SCOPED_TRACE(status);
    // Empties the record between rounds; otherwise the size check and the seen[0] and seen[1]
    // indexes would still refer to earlier statuses.
    fake.clear_requests();
    fake.script("GET /v1/balance", {FakeReply::json(status, R"({"first":true})"), FakeReply::json(200, R"({"ok":1})")});
    SendResult r = get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response().status, 200);
    EXPECT_EQ(r.response().body, R"({"ok":1})");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Only a lower bound on the gap between the two arrivals, so a slow machine cannot fail it.
    EXPECT_GE(seen[1].at - seen[0].at, std::chrono::milliseconds(300));
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok");
  }
}

TEST_F(HostedGetTest, SecondOverloadIsReturned) {
  // The bodies differ so that the test can tell the second 503 from the first.
  fake.script("GET /v1/balance", {FakeReply::json(503, "{}"), FakeReply::json(503, R"({"second":1})")});
  SendResult r = get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response().status, 503);
  EXPECT_EQ(r.response().body, R"({"second":1})");
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(HostedGetTest, OtherStatusesAreReturnedAtOnce) {
  for (int status : {401, 403, 404, 408, 500}) {
    SCOPED_TRACE(status);
    fake.clear_requests();
    // The 200 is bait: a wrong retry would change the status and raise the count to 2.
    fake.script("GET /v1/balance", {FakeReply::json(status, "{}"), FakeReply::json(200, "{}")});
    SendResult r = get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response().status, status);
    EXPECT_EQ(fake.request_count(), 1u);
  }
}

TEST_F(HostedGetTest, TimeoutIsRetriedAndTheSecondErrorReturned) {
  FakeReply slow = FakeReply::json(200, "{}");
  slow.delay = std::chrono::milliseconds(1600);
  // One reply serves both attempts, because the fake repeats its last one. Each waits 1600 ms
  // against a 1 s timeout.
  fake.script("GET /v1/balance", {slow});
  SendResult r = get(1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().timeout);
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(HostedGetTest, SendErrorThenSuccess) {
  FakeReply drop;
  drop.drop = true;
  fake.script("GET /v1/balance", {drop, FakeReply::json(200, "{}")});
  SendResult r = get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(HostedGetTest, CredentialWithLineBreakSendsNothing) {
  fake.script("GET /v1/balance", {FakeReply::json(200, "{}")});
  SendResult r = get(15, "tok\r\nX-Evil: 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpError::Kind::kBuilder);
  EXPECT_EQ(fake.request_count(), 0u);
  // Zero lookups show that the token is refused before the host name is even resolved.
  EXPECT_EQ(fake.resolver()->calls(), 0);
}

TEST_F(HostedGetTest, ConnectFailureUsesTheDirectFallbackEachAttempt) {
  // The gateway address dials a closed port: each attempt sends twice (the
  // fallback) and nothing arrives.
  fake.addresses()->route(FakeGateway::kGatewayAddress, test::closed_loopback_port());
  SendResult r = get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().connect);
  // Two attempts times two sends each gives 4 dials.
  EXPECT_EQ(fake.addresses()->peers().size(), 4u);
}

TEST(MessageTextTest, RetryAfterSuffix) {
  struct Case {
    std::optional<std::string> value;
    const char* suffix;
  } cases[] = {
      {"120", " retry-after=120"}, {"", " retry-after="}, {"1.5", ""}, {"Wed, 21 Oct 2015 07:28:00 GMT", ""},
      {"12\xC3\xA9", ""},          {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    if (c.value) head.headers.push_back({"Retry-After", *c.value});
    head.headers.push_back({"Retry-After", "999"});  // only the first counts
    // Without this the 999 header would become the first one in the case that stands for no
    // header.
    if (!c.value) head.headers.clear();
    EXPECT_EQ(retry_after_suffix(head), c.suffix);
  }
}

TEST(MessageTextTest, TruncateForMessage) {
  std::string chinese240, chinese241;
  // Each character takes 3 bytes in UTF-8, so 720 bytes pass whole: the limit of 240 counts
  // characters.
  for (int i = 0; i < 240; ++i) chinese240 += "绘";
  chinese241 = chinese240 + "枢";
  EXPECT_EQ(truncate_for_message(chinese240), chinese240);
  EXPECT_EQ(truncate_for_message(chinese241), chinese240 + "…");
  EXPECT_EQ(truncate_for_message(""), "");
}

TEST(MessageTextTest, ErrorChainText) {
  HttpError e;
  e.url = "https://g.example/v1/tasks/1";
  e.causes = {"Couldn't connect to server", "Failed to connect to g.example port 443"};
  EXPECT_EQ(error_chain_text(e),
            "error sending request for url (https://g.example/v1/tasks/1) -> Couldn't connect to server -> Failed "
            "to connect to g.example port 443");
}

TEST(StoredAccessTokenTest, MissingOrUnreadableIsNothing) {
  config::MemorySecretStore store;
  EXPECT_FALSE(stored_access_token(&store));
  store.put(config::secret_account(config::kAccessTokenKind), "abc");
  EXPECT_EQ(stored_access_token(&store), "abc");
  // The token was stored above, yet a store that cannot be opened gives the same empty result as a
  // missing entry.
  store.fail_open("no bus");
  EXPECT_FALSE(stored_access_token(&store));
  EXPECT_FALSE(stored_access_token(nullptr));
}

}  // namespace
}  // namespace lumidra::gateway
