#pragma once
// The Eagle inbox: batch files an Eagle-side sender drops into
// "eagle-inbox" (or the single queue file "eagle-inbox.json"), claimed by a
// rename, imported image by image with a progress file replaced atomically
// after each, returned, then acknowledged (deleted, or moved into "failed"
// beside a record of its warnings). A batch's state is only which of its
// files exist, so a crash at any step loses no image and stores none twice.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/named_mutex.h"
#include "common/result.h"
#include "eagle/inbox_import.h"
#include "json/record.h"
#include "workspace/records.h"

namespace lumidra::eagle {

inline constexpr std::size_t kMaxInboxBatchBytes = 262'144;
inline constexpr std::size_t kMaxInboxPaths = 12;

struct InboxPayload {
  std::vector<std::string> paths;
};
const json::Table<InboxPayload>& json_table(const InboxPayload*);

// Progress of one batch, by index.
struct Checkpoint {
  std::map<std::size_t, workspace::ReferenceAsset> assets;
  std::map<std::size_t, std::string> warnings;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

struct InboxBatch {
  std::vector<workspace::ReferenceAsset> assets;
  std::vector<std::string> warnings;
  std::optional<std::string> batch_id;
};
const json::Table<InboxBatch>& json_table(const InboxBatch*);

// "Eagle 接收器状态异常" once a holder failed inside it.
NamedMutex& inbox_lock();

std::filesystem::path inbox_dir();         // data directory / "eagle-inbox"
std::filesystem::path inbox_queue_file();  // data directory / "eagle-inbox.json"

// Canonical lower-case hyphenated version-4 UUIDs only.
bool is_valid_batch_id(std::string_view id);

Result<InboxPayload> read_inbox_payload(std::string_view bytes);
Result<Checkpoint> read_checkpoint(std::string_view bytes);
// Compact, indexes in ascending numeric order.
std::string write_checkpoint(const Checkpoint& checkpoint);

// Claimed entries first, then by path.
bool inbox_entry_less(const std::filesystem::path& a, const std::filesystem::path& b);

Status save_inbox_checkpoint(const std::filesystem::path& progress, const Checkpoint& checkpoint);
Status quarantine_inbox_batch(const std::filesystem::path& batch, const std::vector<std::string>& messages);

Result<InboxBatch> consume_inbox_batch(const InboxMedia& media);
Status acknowledge_inbox_batch(std::string_view batch_id);

// The two consume commands' bodies.
Result<std::vector<workspace::ReferenceAsset>> consume_eagle_inbox(const InboxMedia& media);
Result<InboxBatch> consume_eagle_inbox_detailed(const InboxMedia& media);

}  // namespace lumidra::eagle
