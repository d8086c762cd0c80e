#pragma once
// get_image_preview: a preview file of one local image, made on demand.

#include "image_preview/preview_service.h"
#include "json/record.h"
#include "lib/asset_scope.h"
#include "lib/command_table.h"

namespace lumidra::image_preview {

const json::Table<ImagePreview>& json_table(const ImagePreview*);

struct PreviewServices {
  lib::AssetScope* asset_scope = nullptr;
  // The service to use; null: PreviewService::shared(), started on first use.
  PreviewService* service = nullptr;
};

void register_commands(lib::CommandTable& table, PreviewServices services);

}  // namespace lumidra::image_preview
