// A local command's latency while sixty-four archive calls wait on a silent
// Eagle, against the same command with none in flight, in the same run: the
// app's command table and default task runtime, get_workspace_data as the
// local command, archive_to_eagle against a loopback server that reads each
// request and holds it unanswered. Prints median and p95 of each, and the
// ratio of the medians.
//
//   build/release/bench/eagle/eagle_in_flight_bench

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "support/app_commands.h"
#include "support/command_latency.h"
#include "config/scoped_env.h"
#include "fake_eagle/raw_server.h"
#include "lib/dispatcher.h"
#include "shell_commands/shell_commands.h"
#include "support/app_commands.h"
#include "support/command_latency.h"
#include "support/dispatch.h"
#include "support/temp_dir.h"

namespace lumidra {
namespace {

constexpr int kInFlight = 64;

int run() {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()}, xdg{"XDG_CONFIG_HOME", std::nullopt};
  test::RawHttpServer silent("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"status\":\"success\"}", true);
  bench::AppCommands app(home.path() / "assets");
  if (!shell_commands::save_eagle_config(app.secrets, silent.url(), "F", true).ok()) return 1;
  lib::TaskRuntime runtime;
  lib::Dispatcher dispatcher(app.table, runtime);

  test::dispatch_call(dispatcher, "get_workspace_data").get();  // warm-up
  const bench::Latency idle = bench::command_latency(dispatcher, "get_workspace_data");

  std::vector<std::future<lib::CallOutcome>> archives;
  for (int i = 0; i < kInFlight; ++i)
    archives.push_back(test::dispatch_call(dispatcher, "archive_to_eagle",
                                           R"({"paths":["/r/a.png"],"projectName":"p","standardName":"s"})"));
  if (!silent.wait_for_requests(kInFlight)) {
    std::fprintf(stderr, "only %zu requests reached Eagle\n", silent.requests().size());
    return 1;
  }
  const bench::Latency busy = bench::command_latency(dispatcher, "get_workspace_data");
  const std::size_t answered_early = bench::answered(archives);
  silent.release();
  int ok = 0;
  for (auto& a : archives) ok += a.get().text == R"([{"localPath":"/r/a.png","status":"succeeded"}])";
  bench::print_against("get_workspace_data, none in flight", idle,
                       "get_workspace_data, " + std::to_string(kInFlight) + " archive_to_eagle waiting", busy,
                       "archive calls answered while sampling: " + std::to_string(answered_early) +
                           ", succeeded: " + std::to_string(ok) + " of " + std::to_string(kInFlight));
  return 0;
}

}  // namespace
}  // namespace lumidra

int main() { return lumidra::run(); }
