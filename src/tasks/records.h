#pragma once
// The gateway's task records as the task commands read them from replies and
// hand them to the interface. Reading is lenient as to keys (unknown ones are
// skipped) and strict as to types: a wrong type, a listed key given twice or
// anything but whitespace after the object makes the whole reply unreadable.
// The interface form writes every key of a record, in declared order, with
// null for an absent optional.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/record.h"

namespace lumidra::tasks {

struct TaskItemDetail {
  std::int32_t index = 0;
  std::string status;
  std::optional<std::string> result_url;
  std::optional<std::string> failure_reason;
  friend bool operator==(const TaskItemDetail&, const TaskItemDetail&) = default;
};
const json::Table<TaskItemDetail>& json_table(const TaskItemDetail*);

struct TaskDetail {
  std::string id;
  std::string status;
  std::string model;
  std::string prompt;
  std::optional<std::string> media_type;
  std::optional<std::string> idempotency_key;
  std::vector<TaskItemDetail> items;
  std::int64_t reserved_cents = 0;
  std::optional<std::int64_t> settled_cents;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> updated_at;
  friend bool operator==(const TaskDetail&, const TaskDetail&) = default;
};
const json::Table<TaskDetail>& json_table(const TaskDetail*);

struct SubmitTaskResponse {
  std::string task_id;
  std::string status;
  std::int64_t reserved_cents = 0;
  std::string created_at;
  friend bool operator==(const SubmitTaskResponse&, const SubmitTaskResponse&) = default;
};
const json::Table<SubmitTaskResponse>& json_table(const SubmitTaskResponse*);

// One row of GET /v1/tasks; only these four keys reach the interface.
struct TaskSummary {
  std::string id;
  std::string status;
  std::string model;
  std::string created_at;
  friend bool operator==(const TaskSummary&, const TaskSummary&) = default;
};
const json::Table<TaskSummary>& json_table(const TaskSummary*);

struct TaskListResponse {
  std::vector<TaskSummary> items;
};
const json::Table<TaskListResponse>& json_table(const TaskListResponse*);

struct LookupResponse {
  std::vector<TaskDetail> items;
};
const json::Table<LookupResponse>& json_table(const LookupResponse*);

// The argument `request` of the video quote and submission; written in this
// order as the submission body, absent optionals left out.
struct VideoTaskRequest {
  std::vector<std::string> reference_image_roles;
  std::optional<std::string> quote_id;
  std::string model;
  std::string prompt;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t duration_seconds = 0;
  std::optional<std::string> method;
  std::optional<std::string> generation_mode;
  std::vector<std::string> reference_images;
  std::vector<std::string> reference_videos;
  std::vector<std::string> reference_image_asset_ids;
  std::vector<std::string> reference_video_asset_ids;
  std::vector<std::string> reference_audios;
  std::optional<bool> generate_audio;
};
const json::Table<VideoTaskRequest>& json_table(const VideoTaskRequest*);

struct VideoQuoteResponse {
  std::string quote_id;
  std::string credits;
  std::string expires_at;
  std::optional<std::string> billing_mode;  // written only when present
  friend bool operator==(const VideoQuoteResponse&, const VideoQuoteResponse&) = default;
};
const json::Table<VideoQuoteResponse>& json_table(const VideoQuoteResponse*);

struct MediaUploadResponse {
  std::string asset_id;
  std::string type;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> duration_ms;
  friend bool operator==(const MediaUploadResponse&, const MediaUploadResponse&) = default;
};
const json::Table<MediaUploadResponse>& json_table(const MediaUploadResponse*);

Result<TaskDetail> read_task_detail(std::string_view body);
Result<std::vector<TaskItemDetail>> read_task_item_detail(std::string_view body);
std::string write_task_detail(const TaskDetail& task);
Result<SubmitTaskResponse> read_submit_task_response(std::string_view body);
std::string write_submit_task_response(const SubmitTaskResponse& response);

// The submission body (the whole request) and the quote body (its priced
// fields only, the role list after the asset ids, no quoteId).
std::string write_video_task_request(const VideoTaskRequest& request);
std::string write_video_quote_request(const VideoTaskRequest& request);

}  // namespace lumidra::tasks
