// A local command's latency while sixty-four slow gateway calls are in
// flight, against the same command with none in flight, in the same run: the
// app's command table and default task runtime, get_workspace_data as the
// local command, get_balance against the fake gateway answering after 6 s.
// Prints median and p95 of each, and the ratio of the medians.
//
//   build/release/bench/gateway/gateway_in_flight_bench

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "assembly/assembly.h"
#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "lib/asset_scope.h"
#include "lib/dispatcher.h"
#include "support/command_latency.h"
#include "support/dispatch.h"
#include "support/temp_dir.h"

namespace lumidra {
namespace {

constexpr int kInFlight = 64;

std::future<lib::CallOutcome> call(lib::Dispatcher& d, const char* name) { return test::dispatch_call(d, name); }

int run() {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()}, xdg{"XDG_CONFIG_HOME", std::nullopt};
  test::ScopedEnv p1{"HTTPS_PROXY", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"ALL_PROXY", std::nullopt},
      p4{"all_proxy", std::nullopt};
  test::FakeGateway fake(std::size_t{kInFlight + 16});
  test::FakeReply slow = test::FakeReply::json(200, R"({"balanceCredits":7})");
  slow.delay = std::chrono::seconds(6);
  fake.script("GET /v1/balance", {slow});

  config::MemorySecretStore secrets;
  secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
  lib::AssetScope scope(home.path() / "assets");
  lib::MemoryClipboard clipboard;
  assembly::Services services;
  services.secrets = &secrets;
  services.asset_scope = &scope;
  services.clipboard = &clipboard;
  services.network = fake.environment();
  lib::CommandTable table;
  assembly::register_all_commands(table, services);
  lib::TaskRuntime runtime;
  lib::Dispatcher dispatcher(table, runtime);

  call(dispatcher, "get_workspace_data").get();  // warm-up
  const bench::Latency idle = bench::command_latency(dispatcher, "get_workspace_data");

  std::vector<std::future<lib::CallOutcome>> balances;
  for (int i = 0; i < kInFlight; ++i) balances.push_back(call(dispatcher, "get_balance"));
  while (fake.request_count() < static_cast<std::size_t>(kInFlight))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const bench::Latency busy = bench::command_latency(dispatcher, "get_workspace_data");
  int answered_early = 0;
  for (auto& b : balances) answered_early += b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  int ok = 0;
  for (auto& b : balances) ok += b.get().ok;

  std::printf("get_workspace_data, none in flight:        median %.3f ms, p95 %.3f ms\n", idle.median_ms, idle.p95_ms);
  std::printf("get_workspace_data, %d get_balance waiting: median %.3f ms, p95 %.3f ms\n", kInFlight, busy.median_ms,
              busy.p95_ms);
  std::printf("ratio of the medians: %.2f (balance calls answered while sampling: %d, ok: %d of %d)\n",
              busy.median_ms / idle.median_ms, answered_early, ok, kInFlight);
  return 0;
}

}  // namespace
}  // namespace lumidra

int main() { return lumidra::run(); }
