#pragma once
// Skill materials: files and folders the user adds to a skill, copied into a
// flat content-addressed store ("assets/skill-materials", "{sha256}.{ext}")
// and classified by extension; and the video reference frames stored there
// as "frame-{sha256}.png".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/record.h"
#include "office_text/office_text.h"

namespace lumidra::skill_materials {

struct SkillMaterial {
  std::string id, name, relative_path, local_path, kind;
  std::uint64_t size_bytes = 0;
  std::string status, note;
};
const json::Table<SkillMaterial>& json_table(const SkillMaterial*);

// resolve_data_dir()/"assets"/"skill-materials"; never created here.
std::filesystem::path skill_materials_dir();

// The extension rule materials are classified by (office_text/office_text.h).
using office_text::lowercase_extension;

// "text", "spreadsheet", "document", "image", "video" or "other".
std::string_view material_kind_name(std::string_view extension);

struct StatusNote {
  std::string_view status, note;
};
StatusNote material_status_note(std::string_view extension);

// Collects, checks the batch and stores every file; per-item failures are
// items with status "error".
Result<std::vector<SkillMaterial>> import_skill_materials_task(const std::vector<std::string>& paths);

struct MaterialReadItem {
  std::string id, status, note;
};
struct MaterialReadResult {
  std::string text;
  std::vector<std::string> reference_paths;
  std::vector<MaterialReadItem> items;
  bool truncated = false;
};
const json::Table<MaterialReadItem>& json_table(const MaterialReadItem*);
const json::Table<MaterialReadResult>& json_table(const MaterialReadResult*);

// The text of up to 100 stored materials within `max_chars` characters
// (default 16,000), images as reference paths; one bad item never fails the call.
Result<MaterialReadResult> read_skill_materials_task(const std::vector<SkillMaterial>& items,
                                                     std::optional<std::uint64_t> max_chars);

// Stores a PNG data URL's frame, re-encoded, as "frame-{sha256}.png"; returns its path.
Result<std::string> save_skill_material_frame_task(std::string_view png);

}  // namespace lumidra::skill_materials
