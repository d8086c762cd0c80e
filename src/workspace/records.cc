/*
 * Pairs the members of the workspace structs with their JSON keys, one table per struct, and the
 * enumerators with their JSON words. A table whose member is itself a record leads on to that
 * record's own table, so the WorkspaceData table reaches the whole document. Two members,
 * `generation` and `taskSnapshots`, leave this path on reading: their callbacks hand the raw value
 * to the lenient readers in snapshot.h. The tables hold no per-document state and are built once,
 * on first use.
 */
#include "workspace/records.h"

#include "workspace/snapshot.h"
#include "workspace/workspace.h"

namespace lumidra::workspace {

using json::field;

namespace {

// The position of a word is the numeric value of its enumerator, so DeliveryStatus::kFailed (2)
// must find "failed" at index 2. Reordering either side alone changes the meaning of stored files.
constexpr std::string_view kDeliveryWords[] = {"not_requested", "succeeded", "failed", "unknown"};
// Follows the order of MediaKind. read_generation_snapshot compares against its own copies of
// these words, so a new word has to be added there too or it reads back as absent.
constexpr std::string_view kMediaWords[] = {"image", "video"};
// Follows the order of VideoMethod. read_video_parameters repeats these words as literals, and one
// it does not know costs the snapshot its whole `videoParameters`.
constexpr std::string_view kMethodWords[] = {"text", "first_last", "omni"};

// `generation`: any well-formed value; what the snapshot reader refuses
// leaves the member absent and keeps the record.
Status read_history_generation(const json::Value& value, std::optional<GenerationSnapshot>& out) {
  // The reader gives nullopt for a non-object, or for an object whose `model` or `prompt` is
  // missing or not a string.
  out = read_generation_snapshot(value);
  // Success is returned even when `out` is empty; an error here would make one bad snapshot count
  // against the history record that holds it.
  return {};
}

// `taskSnapshots`: any well-formed value; null or a non-array is an empty list.
Status read_task_snapshot_list(const json::Value& value, std::vector<TaskSnapshot>& out) {
  // Unusable entries are skipped one by one inside the reader, so the list may come out shorter
  // than the stored array.
  out = read_task_snapshots(value);
  return {};
}

}  // namespace

// The pointer only selects the overload and is never dereferenced, so a null of the right type is
// enough. The span views a constant array and stays valid.
std::span<const std::string_view> json_words(const DeliveryStatus*) { return kDeliveryWords; }
std::span<const std::string_view> json_words(const MediaKind*) { return kMediaWords; }
std::span<const std::string_view> json_words(const VideoMethod*) { return kMethodWords; }

// Gives the same word the JSON writer uses, as a view of static text that the caller need not
// copy.
std::string_view delivery_status_word(DeliveryStatus status) {
  // There is no range check: `status` must be one of the four enumerators, since a value cast from
  // any other integer would index past the array.
  return kDeliveryWords[static_cast<std::size_t>(status)];
}

// The parameter is a type tag and is not read. The reference stays valid after the call because it
// names a function-local static.
const json::Table<StandardFolder>& json_table(const StandardFolder*) {
  // C++ makes the initialisation of a local static thread-safe, so the first calls may come from
  // several threads at once. The same pattern serves every table below.
  static const json::Table<StandardFolder> table("StandardFolder", {
      field<&StandardFolder::id>("id").required(),
      field<&StandardFolder::name>("name").required(),
      field<&StandardFolder::collapsed>("collapsed"),
  });
  return table;
}

const json::Table<StandardVersion>& json_table(const StandardVersion*) {
  // No key is required, so `{}` reads as version 0 with empty texts and no rules.
  static const json::Table<StandardVersion> table("StandardVersion", {
      field<&StandardVersion::version>("version"),
      field<&StandardVersion::created_at>("createdAt"),
      field<&StandardVersion::rules>("rules"),
      field<&StandardVersion::source>("source"),
  });
  return table;
}

const json::Table<StandardImage>& json_table(const StandardImage*) {
  // Only `id` must be there. A missing `enabled` turns the image on, because the member starts as
  // true, and a missing `sortOrder` gives 0.
  static const json::Table<StandardImage> table("StandardImage", {
      field<&StandardImage::id>("id").required(),
      field<&StandardImage::local_path>("localPath"),
      field<&StandardImage::thumbnail>("thumbnail"),
      field<&StandardImage::role>("role"),
      field<&StandardImage::title>("title"),
      field<&StandardImage::note>("note"),
      field<&StandardImage::enabled>("enabled"),
      field<&StandardImage::sort_order>("sortOrder"),
  });
  return table;
}

const json::Table<StandardRecord>& json_table(const StandardRecord*) {
  // Two kinds of omission meet here: omit_absent() looks at whether the optional holds a value,
  // omit_empty() at whether the list has items. `rules` and `versions` have neither, so they are
  // written even when empty.
  static const json::Table<StandardRecord> table("StandardRecord", {
      field<&StandardRecord::folder_id>("folderId").omit_absent(),
      field<&StandardRecord::id>("id").required(),
      field<&StandardRecord::name>("name").required(),
      field<&StandardRecord::version>("version"),
      field<&StandardRecord::status>("status"),
      field<&StandardRecord::updated_at>("updatedAt"),
      field<&StandardRecord::rules>("rules"),
      field<&StandardRecord::versions>("versions"),
      field<&StandardRecord::pending_source>("pendingSource"),
      field<&StandardRecord::summary>("summary"),
      field<&StandardRecord::tags>("tags").omit_empty(),
      field<&StandardRecord::images>("images").omit_empty(),
  });
  return table;
}

const json::Table<StoredGenResult>& json_table(const StoredGenResult*) {
  // No key has a fallback, so an entry lacking any of the three is refused instead of being filled
  // with defaults.
  static const json::Table<StoredGenResult> table("StoredGenResult", {
      field<&StoredGenResult::index>("index").required(),
      field<&StoredGenResult::url>("url").required(),
      field<&StoredGenResult::local_path>("localPath").required(),
  });
  return table;
}

const json::Table<StoredVideoResult>& json_table(const StoredVideoResult*) {
  // Both keys are required inside the object; a record without a video is expressed one level up,
  // by the optional HistoryRecord::video.
  static const json::Table<StoredVideoResult> table("StoredVideoResult", {
      field<&StoredVideoResult::url>("url").required(),
      field<&StoredVideoResult::local_path>("localPath").required(),
  });
  return table;
}

const json::Table<DeliveryStep>& json_table(const DeliveryStep*) {
  // `error` and `paths` are optionals so that "nothing recorded" and "recorded as empty" survive a
  // write and a read as different values.
  static const json::Table<DeliveryStep> table("DeliveryStep", {
      field<&DeliveryStep::status>("status").required(),
      field<&DeliveryStep::error>("error").omit_absent(),
      field<&DeliveryStep::paths>("paths").omit_absent(),
  });
  return table;
}

const json::Table<EagleFileDelivery>& json_table(const EagleFileDelivery*) {
  static const json::Table<EagleFileDelivery> table("EagleFileDelivery", {
      field<&EagleFileDelivery::local_path>("localPath").required(),
      field<&EagleFileDelivery::status>("status").required(),
      field<&EagleFileDelivery::error>("error").omit_absent(),
  });
  return table;
}

const json::Table<DeliveryRecord>& json_table(const DeliveryRecord*) {
  // `eagleFiles` is a plain list, so leaving out an empty one loses nothing: the missing key reads
  // back as the same empty list. The four steps are required even when their status is
  // "not_requested".
  static const json::Table<DeliveryRecord> table("DeliveryRecord", {
      field<&DeliveryRecord::cloud>("cloud").required(),
      field<&DeliveryRecord::download>("download").required(),
      field<&DeliveryRecord::folder>("folder").required(),
      field<&DeliveryRecord::eagle>("eagle").required(),
      field<&DeliveryRecord::eagle_files>("eagleFiles").omit_empty(),
  });
  return table;
}

// The two snapshot tables serve the writer; reading goes through snapshot.h.
const json::Table<VideoParameters>& json_table(const VideoParameters*) {
  // read_video_parameters looks these keys up by its own literals and applies the limits on
  // duration and mode length, which the table does not state. A key renamed only here would be
  // written but not found again, and the parameters would be dropped on the next read.
  static const json::Table<VideoParameters> table("VideoParameters", {
      field<&VideoParameters::method>("method").required(),
      field<&VideoParameters::duration_seconds>("durationSeconds").required(),
      field<&VideoParameters::generate_audio>("generateAudio").required(),
      field<&VideoParameters::catalog_mode>("catalogMode").required(),
  });
  return table;
}

const json::Table<GenerationSnapshot>& json_table(const GenerationSnapshot*) {
  // A new member needs a line here and a matching lookup in read_generation_snapshot; with only
  // the line here it would be saved and then lost at the next load.
  static const json::Table<GenerationSnapshot> table("GenerationSnapshot", {
      field<&GenerationSnapshot::model>("model").required(),
      field<&GenerationSnapshot::prompt>("prompt").required(),
      field<&GenerationSnapshot::brief>("brief"),
      field<&GenerationSnapshot::negative>("negative"),
      field<&GenerationSnapshot::aspect>("aspect"),
      field<&GenerationSnapshot::resolution>("resolution"),
      field<&GenerationSnapshot::standard_name>("standardName"),
      field<&GenerationSnapshot::standard_version>("standardVersion"),
      field<&GenerationSnapshot::standard_id>("standardId").omit_absent(),
      field<&GenerationSnapshot::media_type>("mediaType").omit_absent(),
      field<&GenerationSnapshot::reference_paths>("referencePaths").omit_absent(),
      field<&GenerationSnapshot::use_reference_images>("useReferenceImages").omit_absent(),
      field<&GenerationSnapshot::standard_rules>("standardRules").omit_absent(),
      field<&GenerationSnapshot::count>("count").omit_absent(),
      field<&GenerationSnapshot::video_parameters>("videoParameters").omit_absent(),
  });
  return table;
}

const json::Table<TaskSnapshot>& json_table(const TaskSnapshot*) {
  // Used for writing the list, whereas read_task_snapshot checks both keys by hand when the list
  // is read.
  static const json::Table<TaskSnapshot> table("TaskSnapshot", {
      field<&TaskSnapshot::task_id>("taskId").required(),
      field<&TaskSnapshot::snapshot>("snapshot").required(),
  });
  return table;
}

const json::Table<HistoryRecord>& json_table(const HistoryRecord*) {
  // `video` and `delivery` carry no omission option and are written as null when absent, unlike
  // `generation`. read_with() matters for `generation`: the nested table would apply its required
  // keys strictly, while the callback turns an unusable snapshot into an absent one.
  static const json::Table<HistoryRecord> table("HistoryRecord", {
      field<&HistoryRecord::id>("id").required(),
      field<&HistoryRecord::created_at>("createdAt").required(),
      field<&HistoryRecord::prompt>("prompt").required(),
      field<&HistoryRecord::brief>("brief"),
      field<&HistoryRecord::aspect>("aspect").required(),
      field<&HistoryRecord::results>("results"),
      field<&HistoryRecord::status>("status").required(),
      field<&HistoryRecord::excellent>("excellent"),
      field<&HistoryRecord::standard_name>("standardName").required(),
      field<&HistoryRecord::standard_version>("standardVersion").required(),
      field<&HistoryRecord::eagle_state>("eagleState"),
      field<&HistoryRecord::learning_state>("learningState"),
      field<&HistoryRecord::reverse_prompt>("reversePrompt"),
      field<&HistoryRecord::learning_summary>("learningSummary"),
      field<&HistoryRecord::learned_rules>("learnedRules"),
      field<&HistoryRecord::duration_ms>("durationMs"),
      field<&HistoryRecord::source_task_id>("sourceTaskId"),
      field<&HistoryRecord::project_id>("projectId"),
      field<&HistoryRecord::standard_id>("standardId"),
      field<&HistoryRecord::download_error>("downloadError"),
      field<&HistoryRecord::media_type>("mediaType"),
      field<&HistoryRecord::video>("video"),
      field<&HistoryRecord::delivery>("delivery"),
      field<&HistoryRecord::generation>("generation").omit_absent().read_with(read_history_generation),
  });
  return table;
}

const json::Table<ReferenceAsset>& json_table(const ReferenceAsset*) {
  // append_reference_asset_members writes through this table as well, so a key added or renamed
  // here also changes the objects that function helps to build.
  static const json::Table<ReferenceAsset> table("ReferenceAsset", {
      field<&ReferenceAsset::id>("id").required(),
      field<&ReferenceAsset::name>("name").required(),
      field<&ReferenceAsset::local_path>("localPath").required(),
      field<&ReferenceAsset::thumbnail>("thumbnail"),
      field<&ReferenceAsset::source>("source").required(),
      field<&ReferenceAsset::imported_at>("importedAt").required(),
      field<&ReferenceAsset::analysis_status>("analysisStatus").required(),
      field<&ReferenceAsset::analysis>("analysis"),
  });
  return table;
}

const json::Table<LearningProposal>& json_table(const LearningProposal*) {
  // The lists may all be missing and then read as empty, so a proposal with no selection yet needs
  // no special form.
  static const json::Table<LearningProposal> table("LearningProposal", {
      field<&LearningProposal::id>("id").required(),
      field<&LearningProposal::source_history_ids>("sourceHistoryIds"),
      field<&LearningProposal::standard_name>("standardName").required(),
      field<&LearningProposal::standard_version>("standardVersion").required(),
      field<&LearningProposal::status>("status").required(),
      field<&LearningProposal::created_at>("createdAt").required(),
      field<&LearningProposal::summary>("summary"),
      field<&LearningProposal::additions>("additions"),
      field<&LearningProposal::removals>("removals"),
      field<&LearningProposal::selected_additions>("selectedAdditions"),
      field<&LearningProposal::selected_removals>("selectedRemovals"),
      field<&LearningProposal::notes>("notes"),
  });
  return table;
}

const json::Table<StoredDownloadRetry>& json_table(const StoredDownloadRetry*) {
  // `pausedNotificationShown` is the one key that may be missing; such an entry reads as not yet
  // shown.
  static const json::Table<StoredDownloadRetry> table("StoredDownloadRetry", {
      field<&StoredDownloadRetry::task_id>("taskId").required(),
      field<&StoredDownloadRetry::attempts>("attempts").required(),
      field<&StoredDownloadRetry::next_retry_at>("nextRetryAt").required(),
      field<&StoredDownloadRetry::paused>("paused").required(),
      field<&StoredDownloadRetry::error>("error").required(),
      field<&StoredDownloadRetry::paused_notification_shown>("pausedNotificationShown"),
  });
  return table;
}

const json::Table<WorkspaceData>& json_table(const WorkspaceData*) {
  // Nothing is required, so `{}` gives an empty document with schema version 2. The last two keys
  // are write_only(): a file that contains them cannot set the members. Of these, the warning is
  // left out when absent, while the read-only flag is written even when false.
  static const json::Table<WorkspaceData> table("WorkspaceData", {
      field<&WorkspaceData::standard_folders>("standardFolders"),
      field<&WorkspaceData::schema_version>("schemaVersion"),
      field<&WorkspaceData::history>("history"),
      field<&WorkspaceData::history_cleanup_backup>("historyCleanupBackup"),
      field<&WorkspaceData::history_cleanup_queue_ids>("historyCleanupQueueIds"),
      field<&WorkspaceData::history_cleanup_added_tombstones>("historyCleanupAddedTombstones"),
      field<&WorkspaceData::task_snapshots>("taskSnapshots").read_with(read_task_snapshot_list),
      field<&WorkspaceData::standards>("standards"),
      field<&WorkspaceData::references>("references"),
      field<&WorkspaceData::proposals>("proposals"),
      field<&WorkspaceData::download_retries>("downloadRetries"),
      field<&WorkspaceData::task_queue_ids>("taskQueueIds"),
      field<&WorkspaceData::cleared_task_ids>("clearedTaskIds"),
      field<&WorkspaceData::deleted_history_task_ids>("deletedHistoryTaskIds"),
      field<&WorkspaceData::known_task_ids>("knownTaskIds"),
      field<&WorkspaceData::unconfirmed_keys>("unconfirmedKeys"),
      field<&WorkspaceData::project_tasks>("projectTasks"),
      field<&WorkspaceData::project_checkpoints>("projectCheckpoints"),
      field<&WorkspaceData::canvas>("canvas"),
      field<&WorkspaceData::workspace_warning>("workspaceWarning").write_only().omit_absent(),
      field<&WorkspaceData::workspace_read_only>("workspaceReadOnly").write_only(),
  });
  return table;
}

// Appends the asset's members without the enclosing braces, so that a caller can place them among
// other members of an object it is building. The caller supplies the braces and any comma before
// or after.
void append_reference_asset_members(std::string& out, const ReferenceAsset& asset) {
  // `out` may already hold text, so the opening brace will be at this offset and not at 0. With
  // `{"x":1,` in `out`, `start` is 7, and the result is `{"x":1,"id":...` with no closing brace.
  std::size_t start = out.size();
  json::write_to(out, asset);
  // Drop the braces of the written object.
  out.erase(start, 1);
  // Relies on write_to ending exactly with the closing brace; trailing white space would leave
  // that brace in place.
  out.pop_back();
}

}  // namespace lumidra::workspace
