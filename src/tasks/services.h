#pragma once
// What the task commands run with: the gateway's network environment and
// credential store, the media conversions they borrow, and the time and size
// limits (tests shorten them; the app keeps the defaults).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "gateway/hosted.h"

namespace lumidra::tasks {

struct Limits {
  std::uint64_t query_timeout_s = 15;         // get_task, list_tasks, lookup_tasks
  std::uint64_t submit_timeout_s = 30;        // submissions and quotes
  std::uint64_t upload_timeout_s = 120;
  std::uint64_t image_timeout_s = 120;        // both sources
  std::uint64_t gateway_video_timeout_s = 360;
  std::uint64_t passed_video_timeout_s = 300;  // per request
  std::uint64_t image_bytes = 52428800;
  std::uint64_t video_bytes = 1073741824;
};

// The reference images of a generation as JPEG data URLs, in order, blank
// paths skipped (the media subsystem's encode_reference_images_blocking).
// Blocking: called on the blocking pool.
using EncodeReferences = std::function<Result<std::vector<std::string>>(const std::vector<std::string>& paths)>;

// Lets the window show one downloaded result (authorize_result_preview).
using AuthorizePreview = std::function<Status(const std::string& path)>;

struct TaskServices {
  gateway::GatewayServices gateway;
  EncodeReferences encode_references;
  AuthorizePreview authorize_preview;
  Limits limits;
};

}  // namespace lumidra::tasks
