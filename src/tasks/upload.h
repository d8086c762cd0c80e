#pragma once
// The upload of one reference image, video or audio file to the gateway's
// media store, for video tasks to refer to by asset id.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/app_config.h"
#include "lib/async.h"
#include "tasks/records.h"
#include "tasks/services.h"

namespace lumidra::tasks {

// The largest file of a media type ("video" 50 MiB, "image" and "audio" 30
// MiB), or "不支持的参考文件类型。" for any other text.
Result<std::uint64_t> reference_upload_limit(std::string_view media_type);

// "{base}/v1/media/upload?model=..&type=..&filename=.." with the pairs in
// application/x-www-form-urlencoded form; `model` trimmed.
std::string media_upload_url(std::string_view base, std::string_view model, std::string_view media_type,
                             std::string_view filename);

// A managed media file (under "assets" or the output folder), opened without
// following links and read up to `limit` + 1 bytes. Blocking.
struct ReferenceFile {
  std::string name;   // the final component, sent as `filename`
  std::string bytes;
};
Result<ReferenceFile> read_reference_file(const std::string& path, std::string_view media_type, std::uint64_t limit);

// After the host check and the file read: the credential, one POST of the
// bytes, and the reply's checks.
lib::Async<Result<MediaUploadResponse>> send_reference_upload_async(const TaskServices& services,
                                                                    const config::AppConfig& config,
                                                                    std::string_view model, std::string_view media_type,
                                                                    ReferenceFile file);
Result<MediaUploadResponse> send_reference_upload(const TaskServices& services, const config::AppConfig& config,
                                                  std::string_view model, std::string_view media_type,
                                                  ReferenceFile file);

}  // namespace lumidra::tasks
