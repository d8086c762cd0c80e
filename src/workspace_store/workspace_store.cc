#include "workspace_store/workspace_store.h"

#include <limits>

#include "common/uuid.h"
#include "config/atomic_store.h"
#include "workspace_store/builtin_standards.h"
#include "workspace_store/file_ops.h"
#include "workspace_store/workspace_codec.h"

namespace lumidra::workspace_store {

namespace fs = std::filesystem;

std::optional<WorkspaceData> load_workspace_file(const fs::path& candidate, FileFingerprint* read_from) {
  Result<OpenedFile> file = open_regular_file(candidate);
  if (!file.ok()) return std::nullopt;
  auto bytes = read_fd_to_end(file->fd.get(), std::numeric_limits<std::size_t>::max(), "");
  if (!bytes.ok()) return std::nullopt;
  std::optional<WorkspaceData> doc = read_workspace_bytes(bytes.value());
  // Taken when the file was opened: a change while it was read moves its
  // change time, so the fingerprint no longer matches.
  if (doc && read_from != nullptr) *read_from = fingerprint_of(file->info);
  return doc;
}

namespace {

// First candidate that exists or whose existence cannot be told.
bool some_candidate_exists(const std::array<fs::path, 3>& candidates) {
  for (const auto& c : candidates) {
    if (query_presence(c).presence != Presence::absent) return true;
  }
  return false;
}

fs::path recovery_copy_path(const fs::path& file) {
  return config::with_json_extension(file, "json.recovery-" + new_uuid_v4_string());
}

}  // namespace

WorkspaceData get_workspace_data_blocking(const fs::path& workspace_file,
                                          WorkspaceRecoveryState& state,
                                          const AfterLoad& after_load) {
  const std::string key = workspace_key(workspace_file);
  WorkspaceData doc;
  {
    auto guard = state.mutex().lock_even_if_broken();  // taken over as it is
    RecoverySets& sets = state.sets();
    // What a save killed mid-way left (a whole document's size); a save of
    // this process, which holds the same lock, is newer.
    remove_stale_json_temporaries(workspace_file, process_start_time());
    const auto candidates = config::json_backup_paths(workspace_file);
    const bool exists = some_candidate_exists(candidates);

    std::optional<WorkspaceData> read;
    std::size_t from = 0;
    FileFingerprint read_from;
    for (; from < candidates.size(); ++from) {
      read = load_workspace_file(candidates[from], &read_from);
      if (read) break;
    }
    // A clean read of the file itself vouches for it to the next save while
    // the file keeps the fingerprint it had when read.
    sets.written.erase(key);
    if (read && from == 0) sets.written[key] = read_from;

    if (read) {
      doc = std::move(*read);
      sets.unreadable.erase(key);
      sets.restored.erase(key);
      doc.schema_version = 2;
      if (from > 0) {
        sets.restored.insert(key);
        doc.workspace_warning = std::string(kRestoredWarning);
      }
      bool seeded = seed_builtin_standards(doc);
      if (seeded && !doc.workspace_warning) {
        // Best effort by design; what it wrote reads as the save's would.
        sets.written.erase(key);
        if (write_workspace_file(workspace_file, doc).ok()) {
          if (auto print = fingerprint_of(workspace_file)) sets.written[key] = *print;
        }
      }
    } else if (!exists) {
      sets.unreadable.erase(key);
      sets.restored.erase(key);
      (void)seed_builtin_standards(doc);
      if (Status s = write_workspace_file(workspace_file, doc); !s.ok()) {
        sets.unreadable.insert(key);
        doc.workspace_read_only = true;
        doc.workspace_warning = std::string(kInitFailedPrefix) + s.message();
      }
    } else {
      sets.unreadable.insert(key);
      (void)seed_builtin_standards(doc);
      doc.workspace_read_only = true;
      doc.workspace_warning = std::string(kReadOnlyWarning);
    }
  }
  if (after_load) after_load(doc);
  return doc;
}

Status save_workspace_data_blocking(const WorkspaceData& data, const fs::path& workspace_file,
                                    WorkspaceRecoveryState& state, SaveTimings* timings) {
  using Clock = std::chrono::steady_clock;
  const std::string key = workspace_key(workspace_file);
  LUMIDRA_TRY(auto guard, state.mutex().lock());
  RecoverySets& sets = state.sets();
  if (sets.unreadable.count(key)) return make_error(std::string(kNotYetRead));

  const Clock::time_point start = Clock::now();
  // The file this process wrote or read cleanly last, unchanged since,
  // reads: no need to parse it again (twice) for every save of a large
  // workspace.
  auto known = sets.written.find(key);
  const std::function<bool()> known_good =
      unchanged_since(workspace_file, known != sets.written.end() ? std::optional(known->second) : std::nullopt);
  if (!(known_good && known_good()) && !load_workspace_file(workspace_file)) {
    if (some_candidate_exists(config::json_backup_paths(workspace_file)) && !sets.restored.count(key)) {
      sets.unreadable.insert(key);
      return make_error(std::string(kCurrentUnreadable));
    }
    PresenceResult own = query_presence(workspace_file);
    if (own.presence == Presence::unknown) {
      return make_error("验证原工作区失败：" + system_error_text(own.error));
    }
    if (own.presence == Presence::present) {
      if (Status s = copy_file_bytes(workspace_file, recovery_copy_path(workspace_file)); !s.ok()) {
        return make_error("保留原始工作区失败，已停止保存：" + s.message());
      }
    }
  }
  const Clock::time_point checked = Clock::now();
  Status written = write_workspace_file(workspace_file, data, timings ? &timings->write : nullptr, known_good);
  if (timings) timings->check = checked - start;
  sets.written.erase(key);
  LUMIDRA_CHECK(written);
  if (auto print = fingerprint_of(workspace_file)) sets.written[key] = *print;
  sets.restored.erase(key);
  return {};
}

}  // namespace lumidra::workspace_store
