/*
 * Binds the task records to their JSON keys and reads or writes them through those bindings. Each
 * record has a json_table overload, chosen by the type of a pointer argument that is never read,
 * and the JSON functions use its table in both directions. The tables therefore decide which
 * replies are accepted: a reply lacking a required key fails to read, while other keys may be
 * missing. Renaming a key here changes the format exchanged with the gateway and any other text
 * written through the same table.
 */
#include "tasks/records.h"

namespace lumidra::tasks {

const json::Table<TaskItemDetail>& json_table(const TaskItemDetail*) {
  // A local static is built on the first call, by one thread even when several arrive together,
  // and lives until the program ends, so returning a reference is sound. The other tables work the
  // same way.
  static const json::Table<TaskItemDetail> table("TaskItemDetail", {
      json::field<&TaskItemDetail::index>("index").required(),
      json::field<&TaskItemDetail::status>("status").required(),
      json::field<&TaskItemDetail::result_url>("resultUrl"),
      json::field<&TaskItemDetail::failure_reason>("failureReason"),
  });
  return table;
}

// Only id, status and model must be present. A task without "items" still reads, unlike the list
// and lookup replies, where that key is required.
const json::Table<TaskDetail>& json_table(const TaskDetail*) {
  static const json::Table<TaskDetail> table("TaskDetail", {
      json::field<&TaskDetail::id>("id").required(),
      json::field<&TaskDetail::status>("status").required(),
      json::field<&TaskDetail::model>("model").required(),
      json::field<&TaskDetail::prompt>("prompt"),
      json::field<&TaskDetail::media_type>("mediaType"),
      json::field<&TaskDetail::idempotency_key>("idempotencyKey"),
      json::field<&TaskDetail::items>("items"),
      json::field<&TaskDetail::reserved_cents>("reservedCents"),
      json::field<&TaskDetail::settled_cents>("settledCents"),
      json::field<&TaskDetail::created_at>("createdAt"),
      json::field<&TaskDetail::started_at>("startedAt"),
      json::field<&TaskDetail::completed_at>("completedAt"),
      json::field<&TaskDetail::updated_at>("updatedAt"),
  });
  return table;
}

// The task id and status are needed to follow a submission; a reply without the amount or the
// creation time is still accepted.
const json::Table<SubmitTaskResponse>& json_table(const SubmitTaskResponse*) {
  static const json::Table<SubmitTaskResponse> table("SubmitTaskResponse", {
      json::field<&SubmitTaskResponse::task_id>("taskId").required(),
      json::field<&SubmitTaskResponse::status>("status").required(),
      json::field<&SubmitTaskResponse::reserved_cents>("reservedCents"),
      json::field<&SubmitTaskResponse::created_at>("createdAt"),
  });
  return table;
}

// A summary carries no items, result addresses or failure reasons; code that needs those has to
// read the task's TaskDetail.
const json::Table<TaskSummary>& json_table(const TaskSummary*) {
  static const json::Table<TaskSummary> table("TaskSummary", {
      json::field<&TaskSummary::id>("id").required(),
      json::field<&TaskSummary::status>("status").required(),
      json::field<&TaskSummary::model>("model").required(),
      json::field<&TaskSummary::created_at>("createdAt"),
  });
  return table;
}

const json::Table<TaskListResponse>& json_table(const TaskListResponse*) {
  // Because the key is required, {"items":[]} is an empty list but {} is a read failure, which
  // list_tasks_async reports as a parse error rather than as "no tasks".
  static const json::Table<TaskListResponse> table("TaskListResponse", {
      json::field<&TaskListResponse::items>("items").required(),
  });
  return table;
}

const json::Table<LookupResponse>& json_table(const LookupResponse*) {
  // The same rule keeps "none of the keys was found", an empty array, apart from a reply of the
  // wrong shape.
  static const json::Table<LookupResponse> table("LookupResponse", {
      json::field<&LookupResponse::items>("items").required(),
  });
  return table;
}

const json::Table<VideoTaskRequest>& json_table(const VideoTaskRequest*) {
  // The four omit_absent keys are left out of the body when they hold no value. The reference
  // lists carry no such mark, so their keys do not follow that rule.
  static const json::Table<VideoTaskRequest> table("VideoTaskRequest", {
      json::field<&VideoTaskRequest::reference_image_roles>("referenceImageRoles"),
      json::field<&VideoTaskRequest::quote_id>("quoteId").omit_absent(),
      json::field<&VideoTaskRequest::model>("model").required(),
      json::field<&VideoTaskRequest::prompt>("prompt").required(),
      json::field<&VideoTaskRequest::aspect_ratio>("aspectRatio").required(),
      json::field<&VideoTaskRequest::resolution>("resolution").required(),
      json::field<&VideoTaskRequest::duration_seconds>("durationSeconds").required(),
      json::field<&VideoTaskRequest::method>("method").omit_absent(),
      json::field<&VideoTaskRequest::generation_mode>("generationMode").omit_absent(),
      json::field<&VideoTaskRequest::reference_images>("referenceImages"),
      json::field<&VideoTaskRequest::reference_videos>("referenceVideos"),
      json::field<&VideoTaskRequest::reference_image_asset_ids>("referenceImageAssetIds"),
      json::field<&VideoTaskRequest::reference_video_asset_ids>("referenceVideoAssetIds"),
      json::field<&VideoTaskRequest::reference_audios>("referenceAudios"),
      json::field<&VideoTaskRequest::generate_audio>("generateAudio").omit_absent(),
  });
  return table;
}

const json::Table<VideoQuoteResponse>& json_table(const VideoQuoteResponse*) {
  // A quote without its id, credits or expiry is refused on reading. The billing mode may be
  // missing, and is then also left out when the record is written.
  static const json::Table<VideoQuoteResponse> table("VideoQuoteResponse", {
      json::field<&VideoQuoteResponse::quote_id>("quoteId").required(),
      json::field<&VideoQuoteResponse::credits>("credits").required(),
      json::field<&VideoQuoteResponse::expires_at>("expiresAt").required(),
      json::field<&VideoQuoteResponse::billing_mode>("billingMode").omit_absent(),
  });
  return table;
}

const json::Table<MediaUploadResponse>& json_table(const MediaUploadResponse*) {
  // Only the duration may be missing from an upload reply; without an asset id, type or size the
  // reply is refused.
  static const json::Table<MediaUploadResponse> table("MediaUploadResponse", {
      json::field<&MediaUploadResponse::asset_id>("assetId").required(),
      json::field<&MediaUploadResponse::type>("type").required(),
      json::field<&MediaUploadResponse::size>("size").required(),
      json::field<&MediaUploadResponse::duration_ms>("durationMs"),
  });
  return table;
}

namespace {

// The quote body (VideoQuoteRequest): the priced fields of the request, in the gateway's quote order.
struct VideoQuoteRequest {
  std::string model;
  std::string prompt;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t duration_seconds = 0;
  std::optional<std::string> method;
  std::optional<std::string> generation_mode;
  // References are carried only as asset ids and roles. The request's reference_images,
  // reference_videos and reference_audios have no member here, so they do not reach the quote
  // body.
  std::vector<std::string> reference_image_asset_ids;
  std::vector<std::string> reference_video_asset_ids;
  std::vector<std::string> reference_image_roles;
  // Three states: empty leaves the key out, while false and true are both written.
  std::optional<bool> generate_audio;
};

const json::Table<VideoQuoteRequest>& json_table(const VideoQuoteRequest*) {
  // No key is marked required because this record is only written, never read. A field added to
  // the struct needs an entry here as well, or it will not appear in the body.
  static const json::Table<VideoQuoteRequest> table("VideoQuoteRequest", {
      json::field<&VideoQuoteRequest::model>("model"),
      json::field<&VideoQuoteRequest::prompt>("prompt"),
      json::field<&VideoQuoteRequest::aspect_ratio>("aspectRatio"),
      json::field<&VideoQuoteRequest::resolution>("resolution"),
      json::field<&VideoQuoteRequest::duration_seconds>("durationSeconds"),
      json::field<&VideoQuoteRequest::method>("method").omit_absent(),
      json::field<&VideoQuoteRequest::generation_mode>("generationMode").omit_absent(),
      json::field<&VideoQuoteRequest::reference_image_asset_ids>("referenceImageAssetIds"),
      json::field<&VideoQuoteRequest::reference_video_asset_ids>("referenceVideoAssetIds"),
      json::field<&VideoQuoteRequest::reference_image_roles>("referenceImageRoles"),
      json::field<&VideoQuoteRequest::generate_audio>("generateAudio").omit_absent(),
  });
  return table;
}

}  // namespace

Result<TaskDetail> read_task_detail(std::string_view body) { return json::read_bytes<TaskDetail>(body); }

// Expects a bare JSON array at the top level, not an object with "items"; "[]" gives an empty
// vector.
Result<std::vector<TaskItemDetail>> read_task_item_detail(std::string_view body) {
  return json::read_bytes<std::vector<TaskItemDetail>>(body);
}

std::string write_task_detail(const TaskDetail& task) { return json::write(task); }

Result<SubmitTaskResponse> read_submit_task_response(std::string_view body) {
  return json::read_bytes<SubmitTaskResponse>(body);
}

std::string write_submit_task_response(const SubmitTaskResponse& response) { return json::write(response); }

std::string write_video_task_request(const VideoTaskRequest& request) { return json::write(request); }

std::string write_video_quote_request(const VideoTaskRequest& r) {
  // Values are matched to members by position, and neighbours share types, so swapping two strings
  // or two lists would still compile and send them under the wrong keys. Keep this order equal to
  // the struct's. For a request with duration 5, no method and generate_audio false, the body has
  // "durationSeconds":5 and "generateAudio":false but no "method".
  VideoQuoteRequest q{r.model,
                r.prompt,
                r.aspect_ratio,
                r.resolution,
                r.duration_seconds,
                r.method,
                r.generation_mode,
                r.reference_image_asset_ids,
                r.reference_video_asset_ids,
                r.reference_image_roles,
                r.generate_audio};
  return json::write(q);
}

}  // namespace lumidra::tasks
