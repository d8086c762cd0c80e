#pragma once
// The process-wide record of workspace files that were restored from a
// sibling copy or must not be overwritten. Never stored: a restart clears it.

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "common/named_mutex.h"
#include "workspace_store/file_ops.h"

namespace lumidra::workspace_store {

inline constexpr const char* kRecoveryStateUnavailable = "工作区恢复状态不可用，已停止保存。";

struct RecoverySets {
  std::set<std::string> unreadable;  // must not be overwritten by a save
  std::set<std::string> restored;    // last load came from ".bak" or ".tmp"
  // The file each key's last save wrote. While the file still has this
  // fingerprint it is known to read, so the save need not parse it again.
  std::map<std::string, FileFingerprint> written;
};

// The sets behind their lock. Loads take the lock even when an earlier holder
// failed and go on with what they find; saves stop with the lock's message.
class WorkspaceRecoveryState {
 public:
  NamedMutex& mutex() { return mutex_; }
  // Only while holding a guard of mutex().
  RecoverySets& sets() { return sets_; }

 private:
  NamedMutex mutex_{kRecoveryStateUnavailable};
  RecoverySets sets_;
};

// The one instance of the process.
WorkspaceRecoveryState& process_recovery_state();

// The absolute form of the path text (no file opened, no link followed);
// the path unchanged when that fails.
std::string workspace_key(const std::filesystem::path& workspace_file);

}  // namespace lumidra::workspace_store
