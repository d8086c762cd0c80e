#pragma once
// The update's three commands: check_app_update (fetch and verify the
// manifest), download_app_update (stream the installer into a fresh folder
// with "app-update-progress" events, verify, record it) and
// install_app_update (verify again, start it detached, exit).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "app_update/manifest.h"
#include "app_update/update_state.h"
#include "common/result.h"
#include "gateway/net.h"
#include "lib/async.h"
#include "lib/command_table.h"

namespace lumidra::app_update {

struct UpdateServices {
  // The update download host (a build setting: LUMIDRA_UPDATE_HOST).
  std::string host = builtin_update_host();
  gateway::NetworkEnvironment network = gateway::NetworkEnvironment::system();
  std::string keyring = builtin_release_keyring();
  std::string current_version = builtin_current_version();
  // The application-local data folder; "updates" lies in it.
  std::function<Result<std::filesystem::path>()> local_data_dir = default_local_data_dir;
  // Asks the application to end with exit code 0 (after the reply).
  std::function<void()> exit_app;
  // Waits between the checks of a started installer.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::atomic<std::uint8_t>* slot = &update_operation_slot();

  static std::string builtin_update_host();
  static std::string builtin_current_version();
  // $XDG_DATA_HOME (else ~/.local/share) / "com.lumidra.desktop".
  static Result<std::filesystem::path> default_local_data_dir();
};

// The network waits hold no thread: the coroutines are what the commands
// run; the plain forms drive them on the calling thread (tests, benchmarks).
lib::Async<Result<UpdateInfo>> fetch_release_manifest_async(const UpdateServices& services);
Result<UpdateInfo> fetch_release_manifest(const UpdateServices& services);

// `emit` sends one "app-update-progress" event; its failures are ignored.
lib::Async<Result<std::string>> download_app_update_async(const UpdateServices& services,
                                                           std::function<void(const UpdateProgress&)> emit);
Result<std::string> download_app_update(const UpdateServices& services,
                                        const std::function<void(const UpdateProgress&)>& emit);

Status install_app_update(const UpdateServices& services);

void register_commands(lib::CommandTable& table, const UpdateServices& services);

}  // namespace lumidra::app_update
