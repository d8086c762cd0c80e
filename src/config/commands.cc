/*
 * Registers two synchronous commands that forward to get_app_config and save_output_dir, handing
 * back their results unchanged. Both handlers hold `store` by reference, not a copy.
 */
#include "config/commands.h"

#include "config/config_view.h"
#include "config/output_folder.h"

namespace lumidra::config {

void register_commands(lib::CommandTable& table, SecretStore& store) {
  table.add({"get_app_config", lib::Mode::sync},
            [&store]() -> Result<AppConfigView> { return get_app_config(store); });
  using namespace lib::args;
  table.add({"save_output_dir", lib::Mode::sync},
            [&store](const std::string& path) { return save_output_dir(store, path); }, arg<std::string>("path"));
}

}  // namespace lumidra::config
