/*
 * Creates the process's single recovery state on first use and turns a workspace path into the
 * text key for its entries.
 */
#include "workspace_store/recovery_state.h"

namespace lumidra::workspace_store {

WorkspaceRecoveryState& process_recovery_state() {
  static WorkspaceRecoveryState state;
  return state;
}

std::string workspace_key(const std::filesystem::path& workspace_file) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(workspace_file, ec);
  if (ec) return workspace_file.string();
  return abs.string();
}

}  // namespace lumidra::workspace_store
