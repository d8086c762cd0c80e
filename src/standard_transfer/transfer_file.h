#pragma once
// The standards transfer file "lumidra.standard": one standard ("single") or
// a library ("pack"), written in the indented JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/timestamp.h"
#include "json/record.h"
#include "workspace/records.h"

namespace lumidra::standard_transfer {

using workspace::StandardRecord;

inline constexpr std::string_view kTransferFormat = "lumidra.standard";
inline constexpr std::uint32_t kTransferSchemaVersion = 1;
inline constexpr std::string_view kExportedBy = "Lumidra 本地工作区";
inline constexpr std::string_view kExportSource = "Lumidra 规范库导出";
inline constexpr std::string_view kSingleExtension = "lumidra-standard";
inline constexpr std::string_view kPackExtension = "lumidra-standard-pack";

struct StandardExport {
  std::string format;
  std::uint32_t schema_version = 0;
  std::string exported_at;
  std::string exported_by;
  std::string kind;
  std::optional<std::string> source;
  std::optional<StandardRecord> standard;
  std::optional<std::vector<StandardRecord>> standards;
  bool operator==(const StandardExport&) const = default;
};

const json::Table<StandardExport>& json_table(const StandardExport*);

// `standard` (when present) followed by the elements of `standards`.
std::vector<StandardRecord> standards_of_export(const StandardExport& file);

// The indented text of the file: no null members, no final line end.
std::string write_standard_export_text(const StandardExport& file);

// Parses the bytes strictly (object or array form, unknown keys ignored,
// null meaning absent for the optional members); any refusal is
// "文件不是有效的 Lumidra 规范 JSON。". Then checks the members in order and
// normalises the standards.
Result<StandardExport> read_standard_export(std::string_view bytes);

}  // namespace lumidra::standard_transfer
