#pragma once
// The app's whole command table over in-memory desktop seams, for the
// benchmarks that run commands as the window would (header only; link
// lumidra_assembly).

#include <filesystem>
#include <functional>

#include "assembly/assembly.h"
#include "config/secret_store.h"
#include "lib/asset_scope.h"
#include "lib/desktop_seams.h"

namespace lumidra::bench {

struct AppCommands {
  // `adjust` sets what the benchmark changes (a fake's network, say) before
  // the subsystems register.
  explicit AppCommands(const std::filesystem::path& assets, const std::function<void(assembly::Services&)>& adjust = {})
      : scope(assets) {
    services.secrets = &secrets;
    services.asset_scope = &scope;
    services.clipboard = &clipboard;
    if (adjust) adjust(services);
    assembly::register_all_commands(table, services);
  }
  AppCommands(const AppCommands&) = delete;
  AppCommands& operator=(const AppCommands&) = delete;

  config::MemorySecretStore secrets;
  lib::AssetScope scope;
  lib::MemoryClipboard clipboard;
  assembly::Services services;
  lib::CommandTable table;
};

}  // namespace lumidra::bench
