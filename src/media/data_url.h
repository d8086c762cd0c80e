#pragma once
// Local images as request-sized JPEG data URLs ("data:image/jpeg;base64,…")
// and as workspace thumbnails. Call these on a blocking worker, never on the
// main thread: they read, decode and encode.
//
// Usage
// -----
//   // a command's blocking step, e.g. an image task's references
//   Result<std::vector<std::string>> images = media::encode_reference_images_blocking(paths);
//   if (!images.ok()) return images.error();   // the message reaches the page unchanged
//
//   // a single source (the reference description, the preflight)
//   Result<std::string> url = media::image_file_to_data_url("/home/me/.lumidra/assets/1_a.png");
//
//   // a workspace thumbnail: "" when none can be made, never a message
//   std::string thumb = media::thumbnail_data_url(asset.local_path);
//
// image_file_to_data_url sizes the image to a longest side of 1024 px at JPEG
// quality 85 (768 px / 75 when that JPEG exceeds 1,500,000 bytes), applies the
// EXIF orientation, and caches results process-wide by canonical path, length
// and modification time (32 entries, 32 MiB of text). Conversions of different
// files run at the same time; concurrent callers for the same unchanged file
// share one conversion and get its result. A JPEG at least twice the size
// asked for is shrunk by a power of two while it is decoded, then resampled
// as any other image. Messages:
//   "读取本地图片失败：{}"          the path does not resolve
//   "读取图片属性失败：{}"          its attributes cannot be read
//   "图片超过 25MB：{}"             more than 26,214,400 bytes (canonical path)
//   "读取本地图片失败（{}）：{}"    the file cannot be read (canonical path, cause)
//   "图片解码失败：{}"              not PNG / JPEG / WebP / BMP, damaged, too large
//   "图片编码失败：{}"              the JPEG encoder failed

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "imaging/image.h"

namespace lumidra::media {

inline constexpr std::uint64_t kDataUrlSourceMaxBytes = 26'214'400;
inline constexpr std::uint64_t kThumbnailSourceMaxBytes = 41'943'040;
inline constexpr std::size_t kDataUrlSecondPassBytes = 1'500'000;

// "data:image/jpeg;base64," + base64(jpeg).
std::string jpeg_data_url(std::string_view jpeg);

// Decode (format by content, orientation applied; a JPEG at least twice as
// large shrunk by a power of two while decoded), shrink to a longest side of
// at most `longest_side` with Lanczos3, encode a baseline 4:4:4 JPEG.
Result<std::string> encode_jpeg_scaled(std::span<const std::uint8_t> bytes, std::uint32_t longest_side, int quality);
// The same for an image already decoded.
Result<std::string> encode_jpeg_fitted(const imaging::Image& image, std::uint32_t longest_side, int quality);

Result<std::string> image_file_to_data_url(const std::string& path);

// Skips empty and white-space entries; the first message ends the walk.
Result<std::vector<std::string>> reference_paths_to_data_urls(const std::vector<std::string>& paths);
// The blocking step of submit_task ("生图参考图处理异常。" is the caller's own).
Result<std::vector<std::string>> encode_reference_images_blocking(std::vector<std::string> paths);
// The blocking step of multimodal_write_prompt / submit_model3d_job: one URL
// per entry, nothing skipped (a blank entry fails like a missing file).
Result<std::vector<std::string>> encode_request_images_blocking(std::vector<std::string> paths);

// Longest side 360, quality 80; "" on any failure. No cache, no lock.
std::string thumbnail_data_url(const std::string& path);
// The same thumbnail of an image its caller has decoded already.
std::string thumbnail_data_url_of(const imaging::Image& image);

// Drops every cached data URL (tests and benchmarks only).
void clear_data_url_cache_for_tests();

}  // namespace lumidra::media
