#pragma once
// Small lossless WebP previews of local images (256, 512, 1024 px), made by
// two worker threads into <data>/assets/previews/v1 and served from there.
//
// Usage (the command does this; others rarely need it)
// -----
//   auto& service = image_preview::PreviewService::shared();   // starts the workers once
//   service.request(canonical_source, key, 512, /*urgent=*/true,
//                   [](Result<image_preview::ImagePreview> r) { ... });  // called once, any thread

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"

namespace lumidra::image_preview {

struct ImagePreview {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string fingerprint;
};

}  // namespace lumidra::image_preview
