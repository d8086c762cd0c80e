#pragma once
// Cutting one managed image into a grid of PNG tiles in "assets", with a
// manifest per batch so that a repeated batch returns the same tiles and a
// changed one is refused before anything is written.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "json/record.h"
#include "json/value.h"

namespace lumidra::media {

struct SplitRequest {
  std::string source_path;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t gap = 0;
  std::uint32_t margin = 0;
  std::string batch_id;
};

struct SplitTile {
  std::string id, name, local_path, thumbnail, source, imported_at, analysis_status, analysis;
  std::uint32_t width = 0, height = 0, row = 0, column = 0;
};

struct SplitResult {
  std::string batch_id;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::vector<SplitTile> assets;
};

const json::Table<SplitRequest>& json_table(const SplitRequest*);
const json::Table<SplitTile>& json_table(const SplitTile*);
const json::Table<SplitResult>& json_table(const SplitResult*);

// The command argument's reader: any key but the six is refused.
Result<SplitRequest> read_split_request(json::Value&& value);

struct TileRect {
  std::uint32_t x, y, width, height;
};
// Row-major rectangles; the caller has checked that each is at least 1×1.
std::vector<TileRect> grid_tiles(std::uint32_t width, std::uint32_t height, const SplitRequest& request);

Result<SplitResult> split_image_grid(const SplitRequest& request);

}  // namespace lumidra::media
