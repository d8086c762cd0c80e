/*
 * Binds three command names to the gateway coroutines, all sharing one constant copy of the
 * services.
 */
#include "gateway/commands.h"

#include <memory>

#include "gateway/cloud.h"

namespace lumidra::gateway {

void register_commands(lib::CommandTable& table, GatewayServices services) {
  // Each handler captures this pointer, and the coroutines hold references into it, so it must
  // live as long as the table's handlers.
  auto s = std::make_shared<const GatewayServices>(std::move(services));
  table.add({"refresh_capabilities", lib::Mode::task},
            [s]() -> lib::Async<Result<config::CloudCapabilities>> { co_return co_await refresh_capabilities_async(*s); });
  table.add({"refresh_catalog", lib::Mode::task},
            [s]() -> lib::Async<Result<config::CloudCatalog>> { co_return co_await refresh_catalog_async(*s); });
  table.add({"get_balance", lib::Mode::task},
            [s]() -> lib::Async<Result<double>> { co_return co_await get_balance_async(*s); });
}

}  // namespace lumidra::gateway
