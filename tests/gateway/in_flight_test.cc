// Gateway calls in flight hold no thread: sixty-four slow balance calls wait
// on a runtime of two task threads while a local command still runs there.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "gateway/commands.h"
#include "lib/dispatcher.h"
#include "support/dispatch.h"
#include "support/temp_dir.h"

namespace lumidra::gateway {
namespace {

using test::FakeGateway;
using test::FakeReply;
using test::ScopedEnv;

constexpr int kCalls = 64;

TEST(InFlightTest, SlowGatewayCallsLeaveTheTaskThreadsFree) {
  test::TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()}, xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv p1{"HTTPS_PROXY", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"ALL_PROXY", std::nullopt},
      p4{"all_proxy", std::nullopt};
  FakeGateway fake(std::size_t{kCalls + 8});
  FakeReply slow = FakeReply::json(200, R"({"balanceCredits":7})");
  slow.delay = std::chrono::seconds(4);  // longer than all handshakes take, even under sanitizers
  fake.script("GET /v1/balance", {slow});
  config::MemorySecretStore secrets;
  secrets.put(config::secret_account(config::kAccessTokenKind), "tok");

  lib::CommandTable table;
  register_commands(table, GatewayServices{fake.environment(), &secrets});
  table.add({"local_read", lib::Mode::worker}, [](lib::CallContext& ctx) -> Result<std::string> {
    return ctx.blocking([] { return Result<std::string>(std::string("here")); });
  });
  lib::TaskRuntime runtime(2, 4);
  lib::Dispatcher dispatcher(table, runtime);
  auto call = [&](const char* name) { return test::dispatch_call(dispatcher, name); };

  std::vector<std::future<lib::CallOutcome>> balances;
  for (int i = 0; i < kCalls; ++i) balances.push_back(call("get_balance"));
  // Every request reaches the gateway before the first reply leaves it: all
  // sixty-four wait at once on two task threads.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fake.request_count() < kCalls && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(fake.request_count(), static_cast<std::size_t>(kCalls));
  lib::CallOutcome local = call("local_read").get();
  EXPECT_EQ(local.text, "\"here\"");
  std::size_t answered_before = 0;
  for (auto& b : balances) answered_before += b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_EQ(answered_before, 0u);
  for (auto& b : balances) {
    lib::CallOutcome o = b.get();
    EXPECT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.text, "7.0");
  }
  EXPECT_EQ(fake.request_count(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace lumidra::gateway
