/*
 * Turns a standards library into transfer text and turns received bytes back into a checked
 * StandardExport. The field table drives both directions, so a member written under one key is
 * read back under the same key. Reading runs in stages: parse, check the head members, match the
 * content to its kind, then clean and validate the records. The first failing stage decides the
 * message, and the caller gets either the whole normalised file or an error.
 */
#include "standard_transfer/transfer_file.h"

#include "json/record.h"
#include "standard_transfer/standard_checks.h"

namespace lumidra::standard_transfer {

const json::Table<StandardExport>& json_table(const StandardExport*) {
  // Built on the first call and shared afterwards. The string keys are the file format itself, so
  // renaming one makes existing files unreadable.
  static const json::Table<StandardExport> table(
      "StandardExport",
      {
          json::field<&StandardExport::format>("format").required(),
          json::field<&StandardExport::schema_version>("schemaVersion").required(),
          json::field<&StandardExport::exported_at>("exportedAt").required(),
          json::field<&StandardExport::exported_by>("exportedBy").required(),
          json::field<&StandardExport::kind>("kind").required(),
          json::field<&StandardExport::source>("source").omit_absent(),
          json::field<&StandardExport::standard>("standard").omit_absent(),
          json::field<&StandardExport::standards>("standards").omit_absent(),
      });
  return table;
}

std::vector<StandardRecord> standards_of_export(const StandardExport& file) {
  std::vector<StandardRecord> out;
  if (file.standard) out.push_back(*file.standard);
  if (file.standards) out.insert(out.end(), file.standards->begin(), file.standards->end());
  return out;
}

std::string write_standard_export_text(const StandardExport& file) { return json::write_indented(file); }

Result<StandardExport> read_standard_export(std::string_view bytes) {
  auto read = json::read_bytes<StandardExport>(bytes);
  if (!read.ok()) return make_error("文件不是有效的 Lumidra 规范 JSON。");
  StandardExport file = std::move(read).value();
  if (file.format != kTransferFormat) return make_error("文件格式标识不正确。");
  // Version 0 and versions above the supported one are refused separately, because only the second
  // can be cured by upgrading. With a supported version of 1, a file with 2 gets the upgrade
  // message.
  if (file.schema_version == 0) return make_error("不支持该规范文件版本。");
  if (file.schema_version > kTransferSchemaVersion) {
    return make_error("该文件由更高版本 Lumidra 创建，请升级应用后再导入。");
  }
  if (!is_rfc3339(file.exported_at)) return make_error("导出时间格式无效。");
  LUMIDRA_CHECK(check_text_field(file.exported_by, "导出来源", 500));
  if (file.source) LUMIDRA_CHECK(check_text_field(*file.source, "来源说明", 500));

  std::vector<StandardRecord> list;
  if (file.kind == "pack") {
    // The kind must agree with exactly one content member. A pack carrying both `standard` and
    // `standards` is refused rather than having one of them ignored.
    if (file.standard || !file.standards) return make_error("文件类型与规范内容不匹配。");
    if (file.standards->empty()) return make_error("导入文件不包含规范。");
    list = std::move(*file.standards);
  } else if (file.kind == "single") {
    if (!file.standard || file.standards) return make_error("文件类型与规范内容不匹配。");
    list.push_back(std::move(*file.standard));
  } else {
    return make_error("文件包含未知导入类型。");
  }
  // The records were moved out of `file` above, so the cleaned list has to be put back below
  // before `file` is returned. For a single file, `front()` relies on validation handing back at
  // least one record.
  LUMIDRA_TRY(list, validate_standard_records(clear_standard_images(std::move(list))));
  if (file.kind == "single") {
    file.standard = std::move(list.front());
  } else {
    file.standards = std::move(list);
  }
  return file;
}

}  // namespace lumidra::standard_transfer
