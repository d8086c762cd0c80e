/*
 * Registers the package export, which hands its file work to ctx.blocking, and the run report, a
 * coroutine that checks its payload before sending it.
 */
#include "gateway/host_check.h"
#include "gateway/text_service.h"
#include "skill_commands/skill_commands.h"

namespace lumidra::skill_commands {

void register_commands(lib::CommandTable& table, gateway::GatewayServices services) {
  using namespace lib::args;
  table.add({"export_skill_package", lib::Mode::worker, "导出技能包线程异常。"},
            [](lib::CallContext& ctx, std::string content, std::string target_path) {
              return ctx.blocking([&] { return export_skill_package(content, target_path); });
            },
            arg<std::string>("content"), arg<std::string>("targetPath"));
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame, so the
  // registered command must stay alive while a call is running.
  table.add({"report_skill_run", lib::Mode::task},
            [services](lib::CallContext&, json::Value payload) -> lib::Async<Result<json::Value>> {
              if (Status checked = check_skill_run_report(payload); !checked.ok()) {
                co_return make_error(checked.message());
              }
              // Read on every call, so the next report uses the current backend address. As a
              // local of the coroutine, it stays valid across the await below.
              const config::AppConfig config = gateway::gateway_config(*services.secrets);
              co_return co_await gateway::post_text_service_async(services, config.backend_url, "/v1/skill-runs",
                                                                  "技能运行记录", std::move(payload), 30);
            },
            arg<json::Value>("payload"));
}

}  // namespace lumidra::skill_commands
