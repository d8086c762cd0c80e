/*
 * Cuts a managed image into a grid of tiles, saves them as PNG files in the data directory's
 * assets folder and returns their descriptions with inline thumbnails. split_image_grid checks the
 * batch ID, the source and the grid first, then lets grid_tiles compute the rectangles. Before any
 * tile is saved, a manifest ties the batch ID to the source's hash and the grid parameters, so a
 * batch can be repeated only with the same input. One mutex lets a single split run at a time in
 * the process.
 */
#include "media/grid_split.h"

#include <cmath>
#include <mutex>

#include "common/base64.h"
#include "common/io.h"
#include "common/sha256.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/data_dir.h"
#include "config/media_roots.h"
#include "imaging/encode.h"
#include "imaging/image.h"
#include "imaging/resize.h"
#include "imaging/safe_save.h"

namespace lumidra::media {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxSplitSourceBytes = 41'943'040;
constexpr std::uint32_t kThumbBox = 360;
// Has to agree with the fields of the SplitRequest table and with the list spelled out in the
// error text of read_split_request.
constexpr std::string_view kKeys[] = {"sourcePath", "rows", "columns", "gap", "margin", "batchId"};

std::mutex& grid_split_write_lock() {
  static std::mutex m;
  return m;
}

imaging::Image crop(const imaging::Image& im, const TileRect& r) {
  imaging::Image out;
  out.width = r.width;
  out.height = r.height;
  out.channels = im.channels;
  out.bit_depth = im.bit_depth;
  const std::size_t bpp = im.bytes_per_pixel();
  out.pixels.resize(out.row_bytes() * r.height);
  for (std::uint32_t y = 0; y < r.height; ++y) {
    // Skips r.y + y whole rows, then r.x pixels. The rectangle must lie inside the image, as
    // nothing is checked here; the factors are widened so the offset is not computed in 32 bits.
    const std::uint8_t* src = im.pixels.data() + (std::size_t{r.y} + y) * im.row_bytes() + std::size_t{r.x} * bpp;
    std::copy(src, src + out.row_bytes(), out.pixels.data() + std::size_t{y} * out.row_bytes());
  }
  return out;
}

// Halves round up here (the tile thumbnail's own rule), at least 1.
imaging::Size thumb_size(std::uint32_t w, std::uint32_t h) {
  // The smaller ratio makes both sides fit the box: 1000x500 gives 0.36 and 360x180. Nothing caps
  // the factor at 1, so a 100x50 tile is enlarged to 360x180 too.
  const double f = std::min(double(kThumbBox) / w, double(kThumbBox) / h);
  auto side = [&](std::uint32_t v) {
    auto s = static_cast<std::uint64_t>(std::floor(v * f + 0.5));
    // Keeps a very flat tile from losing a side: 4000x2 scales by 0.09, and its height of 0.18
    // rounds to 0 and becomes 1.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, s));
  };
  return {side(w), side(h)};
}

std::string two_digits(std::size_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

}  // namespace

const json::Table<SplitRequest>& json_table(const SplitRequest*) {
  using json::field;
  static const json::Table<SplitRequest> table("SplitRequest", {
      field<&SplitRequest::source_path>("sourcePath").required(),
      field<&SplitRequest::rows>("rows").required(),
      field<&SplitRequest::columns>("columns").required(),
      field<&SplitRequest::gap>("gap"),
      field<&SplitRequest::margin>("margin"),
      field<&SplitRequest::batch_id>("batchId").required(),
  });
  return table;
}

const json::Table<SplitTile>& json_table(const SplitTile*) {
  using json::field;
  static const json::Table<SplitTile> table("SplitTile", {
      field<&SplitTile::id>("id"), field<&SplitTile::name>("name"), field<&SplitTile::local_path>("localPath"),
      field<&SplitTile::thumbnail>("thumbnail"), field<&SplitTile::source>("source"),
      field<&SplitTile::imported_at>("importedAt"), field<&SplitTile::analysis_status>("analysisStatus"),
      field<&SplitTile::analysis>("analysis"), field<&SplitTile::width>("width"),
      field<&SplitTile::height>("height"), field<&SplitTile::row>("row"), field<&SplitTile::column>("column"),
  });
  return table;
}

const json::Table<SplitResult>& json_table(const SplitResult*) {
  using json::field;
  static const json::Table<SplitResult> table("SplitResult", {
      field<&SplitResult::batch_id>("batchId"),
      field<&SplitResult::source_width>("sourceWidth"),
      field<&SplitResult::source_height>("sourceHeight"),
      field<&SplitResult::assets>("assets"),
  });
  return table;
}

// Looks at the keys before reading the values, so a misspelled optional key such as gap is
// reported by name.
Result<SplitRequest> read_split_request(json::Value&& value) {
  for (const auto& m : value.members()) {
    bool known = false;
    for (auto k : kKeys) known = known || m.key() == k;
    if (!known)
      return make_error("unknown field `" + std::string(m.key()) +
                        "`, expected one of `sourcePath`, `rows`, `columns`, `gap`, `margin`, `batchId`");
  }
  return json::read_value<SplitRequest>(std::move(value));
}

// Gives the rectangles row by row. The caller must have checked that rows and columns are at least
// 1 and that margins and gaps fit: the subtractions are unsigned and would wrap, and the counts
// are divisors.
std::vector<TileRect> grid_tiles(std::uint32_t width, std::uint32_t height, const SplitRequest& r) {
  const std::uint64_t wp = std::uint64_t{width} - 2ull * r.margin - std::uint64_t{r.columns - 1} * r.gap;
  const std::uint64_t hp = std::uint64_t{height} - 2ull * r.margin - std::uint64_t{r.rows - 1} * r.gap;
  std::vector<TileRect> out;
  out.reserve(std::size_t{r.rows} * r.columns);
  for (std::uint64_t row = 0; row < r.rows; ++row) {
    for (std::uint64_t col = 0; col < r.columns; ++col) {
      // Dividing cumulative positions spreads the remainder, and each tile starts where the
      // previous one ended, apart from the gap. Width 100 with 3 columns, gap 2 and margin 1
      // leaves 94 pixels, cut at 0, 31, 62 and 94: the tiles are 31, 31 and 32 wide at x = 1, 34
      // and 67, and the last ends at 99, just before the margin.
      const std::uint64_t x0 = col * wp / r.columns, x1 = (col + 1) * wp / r.columns;
      const std::uint64_t y0 = row * hp / r.rows, y1 = (row + 1) * hp / r.rows;
      out.push_back({static_cast<std::uint32_t>(r.margin + col * r.gap + x0),
                     static_cast<std::uint32_t>(r.margin + row * r.gap + y0), static_cast<std::uint32_t>(x1 - x0),
                     static_cast<std::uint32_t>(y1 - y0)});
    }
  }
  return out;
}

Result<SplitResult> split_image_grid(const SplitRequest& req) {
  const fs::path assets = config::resolve_data_dir() / "assets";
  const auto roots = config::managed_media_roots();
  // Held to the end of the function, so looking for the manifest and writing it cannot interleave
  // with another split in this process.
  std::lock_guard lock(grid_split_write_lock());

  auto uuid = Uuid::parse(req.batch_id);
  if (!uuid) return make_error("切分批次 ID 无效。");
  // The ID becomes part of file names and tile IDs as it was sent, so another spelling of the same
  // UUID would count as a separate batch.
  if (uuid->to_string() != req.batch_id) return make_error("切分批次必须为规范 UUID。");
  LUMIDRA_TRY(fs::path source, config::validate_managed_media(req.source_path, roots, kMaxSplitSourceBytes));
  auto bytes = read_file_to_string(source, kMaxSplitSourceBytes, "图片超过 40 MiB 上限。");
  if (!bytes.ok()) {
    if (bytes.message() == "图片超过 40 MiB 上限。") return bytes.error();
    return make_error("读取原图失败：" + bytes.message());
  }
  LUMIDRA_TRY(imaging::Image image, imaging::decode_image_bounded(*bytes));
  // The single limits are tested first, so the product is at most 100 when it is reached. 8 by 8
  // passes; 10 by 7 makes 70 and fails.
  if (req.rows < 1 || req.rows > 10 || req.columns < 1 || req.columns > 10 || req.rows * req.columns > 64)
    return make_error("切分行列须为 1–10，且总数不能超过 64。");
  // Counts one pixel for each tile besides gaps and margins: 4 columns with gap 10 and margin 5
  // need 30 + 10 + 4 = 44. The 64-bit sums keep a huge gap or margin from wrapping past the test,
  // which grid_tiles depends on.
  const std::uint64_t need_w = std::uint64_t{req.columns - 1} * req.gap + 2ull * req.margin + req.columns;
  const std::uint64_t need_h = std::uint64_t{req.rows - 1} * req.gap + 2ull * req.margin + req.rows;
  if (image.width < need_w || image.height < need_h) return make_error("边距、间距或切分数量过大，不能产生空图片。");
  const std::vector<TileRect> tiles = grid_tiles(image.width, image.height, req);

  LUMIDRA_CHECK(config::ensure_safe_path(assets));
  if (Status made = config::create_private_directories(assets); !made.ok()) return made.error();
  const fs::path manifest_path = assets / ("skill-split-" + req.batch_id + ".json");
  LUMIDRA_CHECK(config::ensure_safe_path(manifest_path));
  // Holds the hash of the source and not its path: the same bytes under another path still match,
  // while an edited file under the old path does not.
  const json::Value manifest = json::Value::object({
      {"columns", json::Value(req.columns)},
      {"gap", json::Value(req.gap)},
      {"margin", json::Value(req.margin)},
      {"rows", json::Value(req.rows)},
      {"sourceHash", json::Value(sha256_hex(*bytes))},
  });
  // The hash was the last use of the encoded source, so its memory is released before the tiles
  // are made.
  bytes = std::string();
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an existing manifest.
  if (fs::exists(fs::symlink_status(manifest_path, ec))) {
    LUMIDRA_TRY(std::string existing, read_file_to_string(manifest_path, 1 << 20, "切分批次清单损坏，原文件已保留。"));
    auto parsed = json::parse_bytes(existing);
    if (!parsed.ok()) return make_error("切分批次清单损坏，原文件已保留。");
    if (!(*parsed == manifest)) return make_error("切分批次参数已改变，请创建新批次。");
  } else {
    // Written ahead of the first tile, so the parameters are on record before this batch's images
    // appear.
    LUMIDRA_CHECK(imaging::save_file_no_overwrite(manifest_path, json::to_compact(manifest)));
  }
  LUMIDRA_TRY(std::string imported_at, rfc3339_now());

  SplitResult result;
  result.batch_id = req.batch_id;
  result.source_width = image.width;
  result.source_height = image.height;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TileRect& r = tiles[i];
    imaging::Image tile = crop(image, r);
    LUMIDRA_TRY(std::string png, imaging::encode_png(tile));
    // File names count from 01 while the IDs below count from 0: the first tile ends in -01.png
    // and has an ID ending in -0.
    const std::string name = "skill-split-" + req.batch_id + "-" + two_digits(i + 1) + ".png";
    const fs::path file = assets / name;
    LUMIDRA_CHECK(imaging::save_file_no_overwrite(file, png));
    const imaging::Image small = imaging::resize(tile, thumb_size(r.width, r.height), imaging::Filter::kArea);
    LUMIDRA_TRY(std::string thumb_png, imaging::encode_png(small));
    SplitTile t;
    t.id = "split-" + req.batch_id + "-" + std::to_string(i);
    t.name = name;
    t.local_path = utf8_lossy(file.native());
    t.thumbnail = "data:image/png;base64," + base64_encode(thumb_png);
    t.source = "split";
    t.imported_at = imported_at;
    t.analysis_status = "pending";
    t.width = r.width;
    t.height = r.height;
    // Relies on the row-by-row order of grid_tiles: with 3 columns, index 5 is row 1, column 2,
    // both counted from 0.
    t.row = static_cast<std::uint32_t>(i / req.columns);
    t.column = static_cast<std::uint32_t>(i % req.columns);
    result.assets.push_back(std::move(t));
  }
  return result;
}

}  // namespace lumidra::media
