/*
 * Builds one text out of many stored materials, within a budget counted in characters. Each item
 * is validated, classified again from its stored file's extension and turned into a labelled
 * block; the kind and status sent by the caller are not consulted. Blocks are appended in input
 * order and cut once the budget runs out. Images add their path to a shared reference list besides
 * their block, and an item that fails reports its error without adding text.
 */
#include <algorithm>

#include "common/utf8.h"
#include "config/media_roots.h"
#include "imaging/image.h"
#include "skill_materials/materials.h"

namespace lumidra::skill_materials {
namespace fs = std::filesystem;

const json::Table<MaterialReadItem>& json_table(const MaterialReadItem*) {
  using json::field;
  static const json::Table<MaterialReadItem> table("MaterialReadItem", {
      field<&MaterialReadItem::id>("id"),
      field<&MaterialReadItem::status>("status"),
      field<&MaterialReadItem::note>("note"),
  });
  return table;
}

const json::Table<MaterialReadResult>& json_table(const MaterialReadResult*) {
  using json::field;
  static const json::Table<MaterialReadResult> table("MaterialReadResult", {
      field<&MaterialReadResult::text>("text"),
      field<&MaterialReadResult::reference_paths>("referencePaths"),
      field<&MaterialReadResult::items>("items"),
      field<&MaterialReadResult::truncated>("truncated"),
  });
  return table;
}

namespace {

constexpr std::size_t kMaxReadItems = 100;
constexpr std::uint64_t kDefaultBudget = 16'000;
constexpr std::uint64_t kMinBudget = 1'000;
constexpr std::uint64_t kMaxBudget = 100'000;
constexpr std::uint64_t kMaxStoredBytes = 268'435'456;
constexpr std::size_t kMaxImageBytes = 41'943'040;
constexpr std::size_t kMaxTextBytes = 33'554'432;
constexpr std::size_t kMaxLabelChars = 2'048;

// The block of one material, or the message that ends its item.
Result<std::string> material_block(const SkillMaterial& item, const fs::path& file, std::string_view extension,
                                   const std::string& label, std::vector<std::string>& references) {
  const std::string_view kind = material_kind_name(extension);
  const StatusNote status = material_status_note(extension);
  if (kind == "image") {
    LUMIDRA_TRY(const std::string bytes, office_text::read_material_bounded(file, kMaxImageBytes));
    LUMIDRA_CHECK(imaging::decode_image_bounded(bytes));
    // An image listed twice gets two blocks but one reference. The path is added before the budget
    // is applied, so it stays even if the block is cut.
    if (std::find(references.begin(), references.end(), item.local_path) == references.end()) {
      references.push_back(item.local_path);
    }
    return "[图片，可供视觉读取] " + label;
  }
  // Needs its own case before the readers: video has status "partial", so the "unsupported" test
  // below would let it through to the text reader.
  if (kind == "video") return "[视频，内容尚未分析] " + label + "\n" + std::string(status.note);
  if (status.status == "unsupported") return "[未读取] " + label + "\n" + std::string(status.note);
  LUMIDRA_TRY(const std::string bytes, office_text::read_material_bounded(file, kMaxTextBytes));
  // The other extensions that get this far are plain text: md, txt, srt, vtt, json, csv and tsv.
  Result<std::string> text = extension == "docx"   ? office_text::read_docx_text(bytes)
                             : extension == "xlsx" ? office_text::read_xlsx_text(bytes)
                                                   : office_text::read_text_material(bytes);
  if (!text.ok()) return make_error(text.message());
  return "[材料] " + label + "\n" + *text;
}

}  // namespace

Result<MaterialReadResult> read_skill_materials_task(const std::vector<SkillMaterial>& items,
                                                     std::optional<std::uint64_t> max_chars) {
  const std::uint64_t budget = max_chars.value_or(kDefaultBudget);
  // Both budget limits are inclusive, and an out-of-range value is refused, not clamped. An empty
  // item list passes and gives an empty result.
  if (items.size() > kMaxReadItems || budget < kMinBudget || budget > kMaxBudget) {
    return make_error("材料数量或读取长度无效。");
  }
  MaterialReadResult result;
  std::uint64_t remaining = budget;
  const std::vector<fs::path> roots{skill_materials_dir()};
  for (const SkillMaterial& item : items) {
    MaterialReadItem out{item.id, "error", ""};
    std::string extension_note;
    auto block = [&]() -> Result<std::string> {
      // local_path comes from the caller, so it is validated with the material store as the only
      // root before anything is read.
      LUMIDRA_TRY(const fs::path file, config::validate_managed_media(item.local_path, roots, kMaxStoredBytes));
      const std::string extension = lowercase_extension(file);
      const StatusNote status = material_status_note(extension);
      out.status = status.status;
      out.note = status.note;
      extension_note = status.note;
      const std::string& label = item.relative_path.empty() ? item.name : item.relative_path;
      if (utf8_char_count(label) > kMaxLabelChars) return make_error("材料名称过长。");
      return material_block(item, file, extension, label, result.reference_paths);
    }();
    if (!block.ok()) {
      out.status = "error";
      out.note = block.message();
    } else {
      const std::uint64_t n = utf8_char_count(*block);
      // With a budget of 1,000, a first block of 600 leaves 400, and 398 after the separator. A
      // second block of 500 is cut to 398 and leaves 0. Later blocks then take 0 characters and
      // are marked "partial" too, since a block always holds at least its label line.
      const std::uint64_t taken = std::min(remaining, n);
      result.text += utf8_prefix_chars(*block, static_cast<std::size_t>(taken));
      const bool cut = remaining < n;
      remaining -= taken;
      if (cut) {
        result.truncated = true;
        out.status = "partial";
        out.note = extension_note +
                   "；本次读取达到长度上限，内容未完整提供，请缩小选取范围或单独读取此文件。";
      }
      // The separator is paid for from the budget, and left out when fewer than two characters
      // remain, so the text stays within the limit.
      if (remaining > 1) {
        result.text += "\n\n";
        remaining -= 2;
      }
    }
    result.items.push_back(std::move(out));
  }
  return result;
}

}  // namespace lumidra::skill_materials
