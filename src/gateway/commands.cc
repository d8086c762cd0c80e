#include "gateway/commands.h"

#include <memory>

#include "gateway/cloud.h"

namespace lumidra::gateway {

void register_commands(lib::CommandTable& table, GatewayServices services) {
  auto s = std::make_shared<const GatewayServices>(std::move(services));
  table.add({"refresh_capabilities", lib::Mode::worker, "获取云端能力失败：{}"},
            [s](lib::CallContext& ctx) -> Result<config::CloudCapabilities> {
              return ctx.blocking([s] { return refresh_capabilities(*s); });
            });
  table.add({"refresh_catalog", lib::Mode::worker, "获取云端目录失败：{}"},
            [s](lib::CallContext& ctx) -> Result<config::CloudCatalog> {
              return ctx.blocking([s] { return refresh_catalog(*s); });
            });
  table.add({"get_balance", lib::Mode::worker, "云端余额不可用：{}"},
            [s](lib::CallContext& ctx) -> Result<double> { return ctx.blocking([s] { return get_balance(*s); }); });
}

}  // namespace lumidra::gateway
