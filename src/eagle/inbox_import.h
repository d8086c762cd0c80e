#pragma once
// One image of an Eagle inbox batch into the "assets" folder: kind, size and
// decodability tested, then copied under a name fixed by the batch id, the
// position and the source's file name, so that a resumed batch finds and
// reuses the copy it made before instead of storing a second one.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "imaging/image.h"
#include "workspace/records.h"

namespace lumidra::eagle {

// What the import needs of the media subsystem.
struct InboxMedia {
  // A file name safe for the "assets" folder.
  std::function<std::string(std::string_view name)> sanitize_name;
  // A JPEG data URL of the image (decoded from the bytes stored), or ""
  // when none can be made.
  std::function<std::string(const imaging::Image& decoded)> thumbnail;
};

inline constexpr std::size_t kMaxInboxImageBytes = 41'943'040;
// The inbox imports on the main thread, a batch of up to 12 at once, and the
// work is in proportion to the pixels, not to the file: its images are held
// to 6144 x 4096, so a 24-megapixel camera photo passes while a small file
// that inflates to the general 64-megapixel limit does not. A batch then
// costs at most 12 decodes of that size.
inline constexpr std::uint64_t kMaxInboxImagePixels = 25'165'824;
inline constexpr std::string_view kInboxImageTooLarge = "单张参考素材不能超过 2400 万像素。";

// "eagle-{batch}-{index}".
std::string inbox_asset_id(std::string_view batch_id, std::size_t index);

// The lowered extension of a path's file name ("" when none or not UTF-8).
std::string inbox_extension(const std::filesystem::path& path);

// The stored file and its staging file for one batch entry.
struct InboxAssetPaths {
  std::string id;
  std::string stored_name;
  std::filesystem::path stored;
  std::filesystem::path staging;
};
InboxAssetPaths inbox_asset_paths(const std::filesystem::path& assets_dir, std::string_view batch_id,
                                  std::size_t index, const std::filesystem::path& source, const InboxMedia& media);

// The allowed extensions are "png", "jpg", "jpeg", "webp", "bmp".
Result<workspace::ReferenceAsset> import_inbox_asset(const std::string& path, std::string_view batch_id,
                                                     std::size_t index, const InboxMedia& media);

}  // namespace lumidra::eagle
