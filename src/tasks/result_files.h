#pragma once
// Result files in the output directory: their names, the gateway address of
// a result item, and the two writers that put a downloaded body in place
// through a temporary file and one rename under the result replace lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_mutex.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace lumidra::tasks {

// Shared by the image writer (its whole write, check and replace) and the
// video writer (its replace only).
NamedMutex& result_replace_lock();

// The first 12 bytes of SHA-256 of the task id exactly as received, as 24
// lower-case hex digits.
std::string task_fingerprint(std::string_view task_id);

// "{base}/v1/tasks/{uuid}/items/{index}/{kind}"; nothing when `base` is
// blank; "结果下载服务地址无效。" for a base with credentials, query or
// fragment; "结果任务号无效。" for a task id that is no UUID.
Result<std::optional<std::string>> build_result_item_url(std::string_view base, std::string_view task_id,
                                                         std::uint64_t index, std::string_view kind);

// rename(2) over the target, then the folder synced.
// Failure: "Linux 原子替换图片失败：{}" (images and videos alike).
Status replace_result_file(const std::filesystem::path& temporary, const std::filesystem::path& target);

// The output directory, absolute, created with its missing ancestors.
// A blank or relative folder gives `invalid_message`; a folder that cannot be
// created gives `create_failure`, followed by the system's text when
// `with_cause`.
Result<std::filesystem::path> prepare_output_dir(std::string_view output_dir, std::string_view invalid_message,
                                                 std::string_view create_failure, bool with_cause = true);

// The gateway's strict test: PNG by its 8-byte signature, JPEG, GIF87a/89a, WebP.
bool is_accepted_result_image(std::string_view body);
// The lenient test of the writer: "png", "jpg", "webp" or "gif", or nothing.
std::optional<std::string_view> image_extension_of(std::string_view body);

// Stores an image body at `base_path` + "." + its format's extension, then
// removes the files of the same item with the other extensions. Returns the
// stored path. `limit` is the image size limit.
Result<std::filesystem::path> save_result_image(std::string_view body, std::string_view content_type,
                                                const std::filesystem::path& base_path, std::uint64_t limit);

// Whether `name` is that of a result's temporary file, "{name}.{uuid}.part".
bool is_part_file_name(std::string_view name);

// Streams a video body into "{target}.{uuid}.part" (the target's extension
// kept before the UUID) and moves it over the target. Dropped unfinished, it
// removes its temporary file; opened, it first removes those a process
// before this one left in the target's folder.
class VideoWriter {
 public:
  // Refuses a declared length over `limit` before any file exists.
  static Result<VideoWriter> open(std::filesystem::path target, std::optional<std::uint64_t> declared_length,
                                  std::uint64_t limit);
  VideoWriter(VideoWriter&&) noexcept;
  VideoWriter& operator=(VideoWriter&&) = delete;
  ~VideoWriter();

  // One chunk of the body; refuses a chunk that would pass the limit unwritten.
  Status write(std::string_view chunk);
  // The content check, flush, sync, close and replace; the target path.
  Result<std::filesystem::path> finish();

  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  VideoWriter(std::filesystem::path target, std::filesystem::path temporary, UniqueFd fd,
              std::optional<std::uint64_t> declared, std::uint64_t limit);
  Status flush();
  void start_writeback(std::uint64_t length);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  UniqueFd fd_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
  std::uint64_t written_ = 0;  // bytes handed to the file
  std::string head_;    // the first 16 bytes of the body
  std::string buffer_;  // pending writes
  bool done_ = false;
};

}  // namespace lumidra::tasks
