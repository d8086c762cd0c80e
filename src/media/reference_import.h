#pragma once
// The one way media enter the data folder's "assets": file imports, canvas
// media, clipboard pastes and captures all store through
// save_reference_material, which names files "{ms}_{name}" (or
// "{ms}_{seq}_{name}" when taken), creates them exclusively and never
// replaces anything.
//
// Usage
// -----
//   // a capture (3D view) stores PNG bytes under its own name and source
//   Result<workspace::ReferenceAsset> a =
//       media::save_reference_image("model-view.png", png_bytes, "model3d");
//
//   // a file import, all or nothing
//   Result<std::vector<workspace::ReferenceAsset>> assets =
//       media::import_reference_files(paths, "local", /*video_allowed=*/false);
//
//   // the Eagle inbox cleans names the same way
//   std::string clean = media::sanitize_reference_file_name("my photo (1).png");  // my_photo__1_.png
//
// Stored images keep their bytes; only the extension follows the content
// (png / jpg / webp). Names longer than a Linux file name allows are cut on a
// character boundary, the extension kept.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "imaging/image.h"
#include "workspace/records.h"

namespace lumidra::media {

using workspace::ReferenceAsset;

inline constexpr std::size_t kMaxReferencePaths = 12;
inline constexpr std::uint64_t kMaxReferenceImageBytes = 41'943'040;
inline constexpr std::uint64_t kMaxReferenceVideoBytes = 52'428'800;

// A stored asset with its kind ("image" / "video") and stored size: ten keys,
// the eight of ReferenceAsset first.
struct CanvasMediaItem {
  ReferenceAsset asset;
  std::string media_kind;
  std::uint64_t size_bytes = 0;
};

// The "assets" folder of the data directory.
std::filesystem::path reference_assets_dir();

bool is_video_path(const std::filesystem::path& path);
Status check_reference_image_size(std::uint64_t bytes);
std::string sanitize_reference_file_name(std::string_view name);

Result<std::vector<ReferenceAsset>> import_reference_files(const std::vector<std::string>& paths,
                                                           const std::string& source, bool video_allowed);
Result<ReferenceAsset> save_reference_image(std::string_view name, std::string_view bytes, const std::string& source);
Result<ReferenceAsset> save_reference_material(std::string_view name, std::string_view bytes,
                                               const std::string& source, bool is_video);

Result<CanvasMediaItem> reference_to_canvas_media_item(const ReferenceAsset& asset);
// The compact JSON array of items.
std::string write_canvas_media_items(const std::vector<CanvasMediaItem>& items);
std::string write_reference_assets(const std::vector<ReferenceAsset>& assets);

}  // namespace lumidra::media
