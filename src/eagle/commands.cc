/*
 * Adds the Eagle commands to the table and binds them to the shared services. The network commands
 * share one path: settings are read on the blocking pool, a transport is made, and the request is
 * awaited. connect_eagle ends with a write of the settings, again on the blocking pool. The inbox
 * commands skip the settings and call their functions directly.
 */
#include "eagle/commands.h"

#include "config/app_config.h"
#include "eagle/archive.h"
#include "eagle/connection.h"
#include "eagle/inbox.h"
#include "lib/async.h"
#include "shell_commands/shell_commands.h"

namespace lumidra::eagle {

namespace {

// The settings, read on the blocking pool (a file and the configuration lock).
lib::Async<Result<config::AppConfig>> read_settings(lib::CallContext& ctx, const EagleServices& s) {
  // The secrets pointer is dereferenced here without a test, so it must be set whenever a
  // transport is given.
  co_return co_await ctx.blocking_async([&s]() -> Result<config::AppConfig> { return config::load_app_config(*s.secrets); });
}

}  // namespace

void register_commands(lib::CommandTable& table, const EagleServices& services) {
  using namespace lib::args;
  // The handlers keep this pointer, not a copy, so the services must stay at the same address for
  // as long as the table can run commands.
  const EagleServices* s = &services;
  if (services.transport) {
    // Only the settings' file work takes a blocking thread; the requests to
    // Eagle wait on their sockets, so a silent Eagle holds none.
    table.add({"get_eagle_status", lib::Mode::task, "读取 Eagle 状态任务异常：{}"},
              [s](lib::CallContext& ctx) -> lib::Async<Result<EagleStatus>> {
                LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_settings(ctx, *s));
                // Made after the settings have loaded, so a failed load builds no client. The
                // coroutine owns it, which keeps it alive through the await below.
                std::unique_ptr<EagleTransport> http = s->transport();
                co_return co_await probe_eagle_async(*http, cfg.eagle);
              });
    table.add({"connect_eagle", lib::Mode::task, "连接 Eagle 任务异常：{}"},
              [s](lib::CallContext& ctx, std::string base_url,
                  std::optional<bool> enable) -> lib::Async<Result<EagleStatus>> {
                LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_settings(ctx, *s));
                std::unique_ptr<EagleTransport> http = s->transport();
                LUMIDRA_CO_TRY(EagleStatus status, co_await connect_to_eagle_async(*http, base_url, cfg.eagle));
                // Reached only once Eagle has answered with a folder, so a failed connection
                // leaves the settings as they were. If the save fails the command fails although
                // the folder may already exist; a further attempt can find it by name.
                LUMIDRA_CO_CHECK(co_await ctx.blocking_async([&]() -> Status {
                  return shell_commands::save_eagle_config(*s->secrets, base_url, status.folder_id,
                                                           auto_archive_after_connect(enable, cfg.eagle.auto_archive));
                }));
                co_return status;
              },
              arg<std::string>("baseUrl"), opt<bool>("enableAutoArchive"));
    table.add({"archive_to_eagle", lib::Mode::task, "归档到 Eagle 任务异常：{}"},
              [s](lib::CallContext& ctx, std::vector<std::string> paths, std::string project,
                  std::string standard) -> lib::Async<Result<std::vector<workspace::EagleFileDelivery>>> {
                LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_settings(ctx, *s));
                std::unique_ptr<EagleTransport> http = s->transport();
                // The settings and arguments are passed by reference and live in this coroutine
                // until the await ends.
                co_return co_await archive_to_eagle_async(*http, cfg.eagle, paths, project, standard);
              },
              arg<std::vector<std::string>>("paths"), arg<std::string>("projectName"),
              arg<std::string>("standardName"));
  }
  // Both functions are required: if either is missing, none of the three commands is added, not
  // even the acknowledgement, which uses neither.
  if (services.media.sanitize_name && services.media.thumbnail) {
    table.add({"consume_eagle_inbox", lib::Mode::sync}, [s] { return consume_eagle_inbox(s->media); });
    table.add({"consume_eagle_inbox_detailed", lib::Mode::sync}, [s] { return consume_eagle_inbox_detailed(s->media); });
    table.add({"acknowledge_eagle_inbox", lib::Mode::sync},
              [](const std::string& batch_id) { return acknowledge_inbox_batch(batch_id); }, arg<std::string>("batchId"));
  }
}

}  // namespace lumidra::eagle
