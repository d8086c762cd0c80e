#include "config/commands.h"

#include "config/config_view.h"

namespace lumidra::config {

void register_commands(lib::CommandTable& table, SecretStore& store) {
  table.add({"get_app_config", lib::Mode::sync},
            [&store]() -> Result<AppConfigView> { return get_app_config(store); });
}

}  // namespace lumidra::config
