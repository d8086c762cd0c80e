#pragma once
// The preview cache on disk: <data>/assets/previews/v1/{key}-{size}.webp,
// keyed by the source's canonical path, length and modification time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "image_preview/preview_service.h"

namespace lumidra::image_preview {

inline constexpr std::uint32_t kPreviewSizes[] = {256, 512, 1024};
inline constexpr std::uint64_t kPreviewSourceMaxBytes = 134'217'728;
inline constexpr std::uint32_t kPreviewDecodeMaxSide = 16'000;
inline constexpr std::uint64_t kPreviewDecodeMaxBytes = 268'435'456;
inline constexpr std::size_t kPreviewCacheMaxFiles = 4000;
inline constexpr std::uint64_t kPreviewCacheMaxBytes = 1'073'741'824;
inline constexpr std::int64_t kPreviewCacheMaxAgeNanos = 30LL * 24 * 3600 * 1'000'000'000;

// resolve_data_dir()/"assets"/"previews"/"v1".
std::filesystem::path preview_cache_dir();

// SHA-256 of "v1|{path}|{length}|{mtime ns}", or "原图不存在或已被移动。" /
// "原图超过预览大小限制。".
Result<std::string> preview_cache_key(const std::filesystem::path& canonical_source);

std::filesystem::path preview_cache_file_path(const std::filesystem::path& cache_dir, const std::string& key,
                                              std::uint32_t size);

// The file's size from its header, its modification time set to now; or
// "预览暂不可用。".
Result<ImagePreview> serve_cached_preview(const std::filesystem::path& cache_dir, const std::string& key,
                                          std::uint32_t size);

// The job of one key: all three files, or the first failure's message.
Status ensure_preview_files(const std::filesystem::path& cache_dir, const std::string& key,
                            const std::filesystem::path& canonical_source);

// Removes files last used 30 days ago or more, and the least recently used
// while more than 4000 files or 1 GiB remain. Failures are ignored.
void prune_preview_cache(const std::filesystem::path& cache_dir);

}  // namespace lumidra::image_preview
