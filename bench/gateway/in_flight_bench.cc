// A local command's latency while sixty-four slow gateway calls are in
// flight, against the same command with none in flight, in the same run: the
// app's command table and default task runtime, get_workspace_data as the
// local command, get_balance against the fake gateway answering after 6 s.
// Prints median and p95 of each, and the ratio of the medians.
//
//   build/release/bench/gateway/gateway_in_flight_bench

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/app_commands.h"
#include "support/command_latency.h"
#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "lib/dispatcher.h"
#include "support/app_commands.h"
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

  bench::AppCommands app(home.path() / "assets", [&](assembly::Services& s) { s.network = fake.environment(); });
  app.secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
  lib::TaskRuntime runtime;
  lib::Dispatcher dispatcher(app.table, runtime);

  call(dispatcher, "get_workspace_data").get();  // warm-up
  const bench::Latency idle = bench::command_latency(dispatcher, "get_workspace_data");

  std::vector<std::future<lib::CallOutcome>> balances;
  for (int i = 0; i < kInFlight; ++i) balances.push_back(call(dispatcher, "get_balance"));
  while (fake.request_count() < static_cast<std::size_t>(kInFlight))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const bench::Latency busy = bench::command_latency(dispatcher, "get_workspace_data");
  const std::size_t answered_early = bench::answered(balances);
  int ok = 0;
  for (auto& b : balances) ok += b.get().ok;
  bench::print_against("get_workspace_data, none in flight", idle,
                       "get_workspace_data, " + std::to_string(kInFlight) + " get_balance waiting", busy,
                       "balance calls answered while sampling: " + std::to_string(answered_early) +
                           ", ok: " + std::to_string(ok) + " of " + std::to_string(kInFlight));
  return 0;
}

}  // namespace
}  // namespace lumidra

int main() { return lumidra::run(); }
