#pragma once
// The result downloads: one result image or video of a task into the output
// directory, from the gateway's result-item address with the access
// credential, or (without a gateway address) from the address the interface
// passes in, following at most five redirects by hand, each target checked
// before it is contacted.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/app_config.h"
#include "lib/async.h"
#include "tasks/services.h"

namespace lumidra::tasks {

// The text for a gateway 401 or 403. It names none of the texts the interface
// reads as "never available" or "busy".
inline constexpr std::string_view kCredentialRefusedMessage =
    "云端拒绝了访问凭据，请检查系统密钥环中保存的访问令牌后重试下载。";
inline constexpr std::string_view kBusyMessage = "下载服务繁忙，请稍后重试下载。";

// The stored file's path (as lossy UTF-8), admitted to the web view. The
// network waits hold no thread; file work runs on the blocking pool. The
// plain forms run the same steps on the calling thread.
lib::Async<Result<std::string>> download_task_image_async(const TaskServices& services,
                                                          const config::AppConfig& config, const std::string& url,
                                                          const std::string& task_id, std::uint64_t index);
lib::Async<Result<std::string>> download_task_video_async(const TaskServices& services,
                                                          const config::AppConfig& config, const std::string& url,
                                                          const std::string& task_id, std::uint64_t index);
Result<std::string> download_task_image(const TaskServices& services, const config::AppConfig& config,
                                        const std::string& url, const std::string& task_id, std::uint64_t index);
Result<std::string> download_task_video(const TaskServices& services, const config::AppConfig& config,
                                        const std::string& url, const std::string& task_id, std::uint64_t index);

}  // namespace lumidra::tasks
