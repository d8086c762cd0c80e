#pragma once
// Skill materials: files and folders the user adds to a skill, copied into a
// flat content-addressed store ("assets/skill-materials", "{sha256}.{ext}")
// and classified by extension; and the video reference frames stored there
// as "frame-{sha256}.png".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/record.h"

namespace lumidra::skill_materials {

struct SkillMaterial {
  std::string id, name, relative_path, local_path, kind;
  std::uint64_t size_bytes = 0;
  std::string status, note;
};
const json::Table<SkillMaterial>& json_table(const SkillMaterial*);

// resolve_data_dir()/"assets"/"skill-materials"; never created here.
std::filesystem::path skill_materials_dir();

// The text after the last "." of the final component, ASCII-lowered; empty
// for none, ".env", "..", or text that is not UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

// "text", "spreadsheet", "document", "image", "video" or "other".
std::string_view material_kind_name(std::string_view extension);

struct StatusNote {
  std::string_view status, note;
};
StatusNote material_status_note(std::string_view extension);

// Collects, checks the batch and stores every file; per-item failures are
// items with status "error".
Result<std::vector<SkillMaterial>> import_skill_materials_task(const std::vector<std::string>& paths);

// Stores a PNG data URL's frame, re-encoded, as "frame-{sha256}.png"; returns its path.
Result<std::string> save_skill_material_frame_task(std::string_view png);

}  // namespace lumidra::skill_materials
