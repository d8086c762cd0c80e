#pragma once
// Assembles the command table from every subsystem: the app and the test host
// call this once, with the services of their environment.

#include <filesystem>
#include <optional>

#include "app_update/update.h"
#include "config/secret_store.h"
#include "eagle/commands.h"
#include "gateway/net.h"
#include "lib/asset_scope.h"
#include "lib/command_table.h"
#include "lib/desktop_seams.h"
#include "lib/setup_chores.h"

namespace lumidra::assembly {

struct Services {
  config::SecretStore* secrets = nullptr;
  lib::AssetScope* asset_scope = nullptr;
  lib::DesktopOpener opener;
  lib::ClipboardSource* clipboard = nullptr;
  // How gateway and download clients reach the network. The app keeps the
  // system environment; only test executables put a fake's environment here.
  gateway::NetworkEnvironment network = gateway::NetworkEnvironment::system();
  // The update: host, keyring and running version are build settings. Only
  // the test host replaces them (its fake release host); the update then
  // dials through `release_network` instead of `network`.
  app_update::UpdateServices update;
  std::optional<gateway::NetworkEnvironment> release_network;
  // Eagle: a fresh plain-HTTP transport per command; the inbox's media
  // functions (set by register_all_commands).
  eagle::EagleServices eagle;
};

// Each subsystem's register_commands, once.
void register_all_commands(lib::CommandTable& table, Services& services);

// The asset scope of this user: <data dir>/assets.
std::filesystem::path assets_dir();

// The start-up chores' environment for this user and executable.
lib::SetupEnv setup_env();

}  // namespace lumidra::assembly
