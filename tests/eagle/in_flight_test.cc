// Eagle calls in flight hold no thread: sixty-four archive calls wait on a
// silent Eagle, on a runtime of two task threads and four blocking threads,
// while a local command still runs there.

#include <gtest/gtest.h>

#include <future>

#include "config/scoped_env.h"
#include "eagle/commands.h"
#include "eagle/curl_transport.h"
#include "fake_eagle/raw_server.h"
#include "lib/dispatcher.h"
#include "shell_commands/shell_commands.h"
#include "support/dispatch.h"
#include "support/temp_dir.h"

namespace lumidra::eagle {
namespace {

constexpr int kCalls = 64;

TEST(EagleInFlight, ASilentEagleLeavesThePoolToLocalCommands) {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()}, xdg{"XDG_CONFIG_HOME", std::nullopt};
  test::RawHttpServer silent("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"status\":\"success\"}", true);
  config::MemorySecretStore secrets;
  ASSERT_TRUE(shell_commands::save_eagle_config(secrets, silent.url(), "F", true).ok());
  EagleServices services{&secrets, [] { return std::make_unique<CurlEagleTransport>(); }, {}};
  lib::CommandTable table;
  register_commands(table, services);
  table.add({"local_read", lib::Mode::worker}, [](lib::CallContext& ctx) -> Result<std::string> {
    return ctx.blocking([] { return Result<std::string>(std::string("here")); });
  });
  lib::TaskRuntime runtime(2, 4);
  lib::Dispatcher dispatcher(table, runtime);

  std::vector<std::future<lib::CallOutcome>> archives;
  for (int i = 0; i < kCalls; ++i)
    archives.push_back(test::dispatch_call(dispatcher, "archive_to_eagle",
                                           R"({"paths":["/r/a.png"],"projectName":"p","standardName":"s"})"));
  // Every request is with Eagle, none answered.
  ASSERT_TRUE(silent.wait_for_requests(kCalls)) << silent.requests().size();
  lib::CallOutcome local = test::dispatch_call(dispatcher, "local_read").get();
  EXPECT_EQ(local.text, "\"here\"");
  std::size_t answered_before = 0;
  for (auto& a : archives) answered_before += a.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_EQ(answered_before, 0u);

  silent.release();
  for (auto& a : archives) {
    lib::CallOutcome o = a.get();
    EXPECT_EQ(o.text, R"([{"localPath":"/r/a.png","status":"succeeded"}])");
  }
}

}  // namespace
}  // namespace lumidra::eagle
