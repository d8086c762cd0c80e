#pragma once
// The workspace document ("workspace.json") and every record nested in it, as
// plain values. Field order is the JSON key order: it is what the writers emit
// and what the array form of a record lists. JSON keys are the camelCase form of
// the member names (folder_id -> "folderId"); the record tables in records.cc
// hold the exact key texts.
//
// Defaults in the member initialisers are the values a missing key takes.
// Each record's table (json_table, found by argument-dependent lookup) is what
// json::read_bytes / read_text / read_value / write use; see workspace.h.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace lumidra::workspace {

// ---- standards -------------------------------------------------------------

struct StandardFolder {
  std::string id;    // required
  std::string name;  // required
  bool collapsed = false;
  bool operator==(const StandardFolder&) const = default;
};

struct StandardVersion {
  uint32_t version = 0;
  std::string created_at;
  std::vector<std::string> rules;
  std::string source;
  bool operator==(const StandardVersion&) const = default;
};

struct StandardImage {
  std::string id;  // required
  std::string local_path;
  std::string thumbnail;  // the workspace store fills an empty one at load
  std::string role;
  std::string title;
  std::string note;
  bool enabled = true;
  int32_t sort_order = 0;
  bool operator==(const StandardImage&) const = default;
};

struct StandardRecord {
  std::optional<std::string> folder_id;  // written only when present ("" is present)
  std::string id;                        // required
  std::string name;                      // required
  uint32_t version = 0;
  std::string status = "draft";
  std::string updated_at;
  std::vector<std::string> rules;
  std::vector<StandardVersion> versions;
  std::string pending_source;
  std::string summary;
  std::vector<std::string> tags;      // written only when not empty
  std::vector<StandardImage> images;  // written only when not empty
  bool operator==(const StandardRecord&) const = default;
};

// ---- results and deliveries ------------------------------------------------

struct StoredGenResult {
  json::Usize index = 0;   // required; error texts call it "usize"
  std::string url;         // required
  std::string local_path;  // required
  bool operator==(const StoredGenResult&) const = default;
};

struct StoredVideoResult {
  std::string url;         // required
  std::string local_path;  // required
  bool operator==(const StoredVideoResult&) const = default;
};

// Words, in this order: "not_requested", "succeeded", "failed", "unknown".
// Read from a word or from the single-key object {"failed":null}; written as
// the word.
enum class DeliveryStatus { kNotRequested, kSucceeded, kFailed, kUnknown };
std::span<const std::string_view> json_words(const DeliveryStatus*);
std::string_view delivery_status_word(DeliveryStatus status);

struct DeliveryStep {
  DeliveryStatus status = DeliveryStatus::kNotRequested;  // required
  std::optional<std::string> error;                       // written only when present
  std::optional<std::vector<std::string>> paths;          // written only when present ([] too)
  bool operator==(const DeliveryStep&) const = default;
};

struct EagleFileDelivery {
  std::string local_path;                                 // required
  DeliveryStatus status = DeliveryStatus::kNotRequested;  // required
  std::optional<std::string> error;                       // written only when present
  bool operator==(const EagleFileDelivery&) const = default;
};

struct DeliveryRecord {
  DeliveryStep cloud;     // required
  DeliveryStep download;  // required
  DeliveryStep folder;    // required
  DeliveryStep eagle;     // required
  std::vector<EagleFileDelivery> eagle_files;  // written only when not empty
  bool operator==(const DeliveryRecord&) const = default;
};

// ---- request snapshots (read leniently, see snapshot.h) --------------------

enum class MediaKind { kImage, kVideo };             // "image", "video"
enum class VideoMethod { kText, kFirstLast, kOmni };  // "text", "first_last", "omni"
std::span<const std::string_view> json_words(const MediaKind*);
std::span<const std::string_view> json_words(const VideoMethod*);

struct VideoParameters {
  VideoMethod method = VideoMethod::kText;
  int32_t duration_seconds = -1;  // -1 (the service decides) or 1..120
  bool generate_audio = false;
  std::string catalog_mode;  // at most 200 characters
  bool operator==(const VideoParameters&) const = default;
};

// Members after standard_version are written only when present. Read it with
// read_generation_snapshot (snapshot.h): the table serves the writer, and
// json::read_* would read it strictly.
struct GenerationSnapshot {
  std::string model;      // at most 200 characters
  std::string prompt;     // at most 20000
  std::string brief;      // at most 20000
  std::string negative;   // at most 20000
  std::string aspect;     // at most 32
  std::string resolution;  // at most 32
  std::string standard_name;  // at most 200
  uint32_t standard_version = 0;  // at most 1000000
  std::optional<std::string> standard_id;  // at most 200
  std::optional<MediaKind> media_type;
  std::optional<std::vector<std::string>> reference_paths;  // at most 100 valid paths
  std::optional<bool> use_reference_images;
  std::optional<std::vector<std::string>> standard_rules;  // at most 100, each <= 4000
  std::optional<uint32_t> count;                           // 1..8
  std::optional<VideoParameters> video_parameters;
  bool operator==(const GenerationSnapshot&) const = default;
};

struct TaskSnapshot {
  std::string task_id;  // 1..200 UTF-8 bytes, no control characters
  GenerationSnapshot snapshot;
  bool operator==(const TaskSnapshot&) const = default;
};

// ---- history ---------------------------------------------------------------

struct HistoryRecord {
  std::string id;          // required
  std::string created_at;  // required
  std::string prompt;      // required
  std::string brief;
  std::string aspect;  // required
  std::vector<StoredGenResult> results;
  std::string status;  // required
  bool excellent = false;
  std::string standard_name;      // required
  uint32_t standard_version = 0;  // required
  std::string eagle_state = "pending";
  std::string learning_state;
  std::string reverse_prompt;
  std::string learning_summary;
  std::vector<std::string> learned_rules;
  uint64_t duration_ms = 0;
  std::string source_task_id;
  std::string project_id;
  std::string standard_id;
  std::string download_error;
  std::string media_type;
  std::optional<StoredVideoResult> video;    // written as null when absent
  std::optional<DeliveryRecord> delivery;    // written as null when absent
  std::optional<GenerationSnapshot> generation;  // key left out when absent
  bool operator==(const HistoryRecord&) const = default;
};

// ---- references, proposals, retries ----------------------------------------

struct ReferenceAsset {
  std::string id;          // required
  std::string name;        // required
  std::string local_path;  // required
  std::string thumbnail;
  std::string source;           // required
  std::string imported_at;      // required
  std::string analysis_status;  // required
  std::string analysis;
  bool operator==(const ReferenceAsset&) const = default;
};

struct LearningProposal {
  std::string id;  // required
  std::vector<std::string> source_history_ids;
  std::string standard_name;      // required
  uint32_t standard_version = 0;  // required
  std::string status;             // required
  std::string created_at;         // required
  std::string summary;
  std::vector<std::string> additions;
  std::vector<std::string> removals;
  std::vector<std::string> selected_additions;
  std::vector<std::string> selected_removals;
  std::string notes;
  bool operator==(const LearningProposal&) const = default;
};

struct StoredDownloadRetry {
  std::string task_id;        // required
  uint32_t attempts = 0;      // required
  uint64_t next_retry_at = 0;  // required, ms since the Unix epoch
  bool paused = false;        // required
  std::string error;          // required
  bool paused_notification_shown = false;
  bool operator==(const StoredDownloadRetry&) const = default;
};

// ---- the document ----------------------------------------------------------

struct WorkspaceData {
  std::vector<StandardFolder> standard_folders;
  uint32_t schema_version = 2;  // never checked
  std::vector<HistoryRecord> history;
  std::vector<HistoryRecord> history_cleanup_backup;
  std::vector<std::string> history_cleanup_queue_ids;
  std::vector<std::string> history_cleanup_added_tombstones;
  std::vector<TaskSnapshot> task_snapshots;  // read leniently
  std::vector<StandardRecord> standards;
  std::vector<ReferenceAsset> references;
  std::vector<LearningProposal> proposals;
  std::vector<StoredDownloadRetry> download_retries;
  std::optional<std::vector<std::string>> task_queue_ids;  // null when absent
  std::vector<std::string> cleared_task_ids;
  std::vector<std::string> deleted_history_task_ids;
  std::vector<std::string> known_task_ids;
  std::vector<json::Value> unconfirmed_keys;
  std::vector<json::Value> project_tasks;
  std::vector<json::Value> project_checkpoints;
  std::optional<json::Value> canvas;  // null when absent
  // Set only by the workspace store on the copy it hands out; never read.
  std::optional<std::string> workspace_warning;
  bool workspace_read_only = false;
  bool operator==(const WorkspaceData&) const = default;
};

// Record tables (records.cc).
const json::Table<StandardFolder>& json_table(const StandardFolder*);
const json::Table<StandardVersion>& json_table(const StandardVersion*);
const json::Table<StandardImage>& json_table(const StandardImage*);
const json::Table<StandardRecord>& json_table(const StandardRecord*);
const json::Table<StoredGenResult>& json_table(const StoredGenResult*);
const json::Table<StoredVideoResult>& json_table(const StoredVideoResult*);
const json::Table<DeliveryStep>& json_table(const DeliveryStep*);
const json::Table<EagleFileDelivery>& json_table(const EagleFileDelivery*);
const json::Table<DeliveryRecord>& json_table(const DeliveryRecord*);
const json::Table<VideoParameters>& json_table(const VideoParameters*);
const json::Table<GenerationSnapshot>& json_table(const GenerationSnapshot*);
const json::Table<TaskSnapshot>& json_table(const TaskSnapshot*);
const json::Table<HistoryRecord>& json_table(const HistoryRecord*);
const json::Table<ReferenceAsset>& json_table(const ReferenceAsset*);
const json::Table<LearningProposal>& json_table(const LearningProposal*);
const json::Table<StoredDownloadRetry>& json_table(const StoredDownloadRetry*);
const json::Table<WorkspaceData>& json_table(const WorkspaceData*);

}  // namespace lumidra::workspace
