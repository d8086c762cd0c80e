#pragma once
// The import preview and the import itself: the file is read twice, and the
// import goes on only when it is still the file that was previewed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "standard_transfer/import_file.h"
#include "standard_transfer/transfer_file.h"

namespace lumidra::standard_transfer {

struct StandardImportPreviewItem {
  std::string id;
  std::string name;
  std::uint32_t version = 0;
  std::string status;
  std::uint64_t rules_count = 0;
  std::uint64_t versions_count = 0;
};

struct StandardImportPreview {
  std::string kind;
  std::uint32_t schema_version = 0;
  std::string exported_at;
  std::string exported_by;
  std::optional<std::string> source;
  std::uint64_t file_size = 0;
  std::string content_hash;
  std::uint64_t standard_count = 0;
  std::uint64_t total_rules_count = 0;
  std::uint64_t total_versions_count = 0;
  std::vector<StandardImportPreviewItem> items;
};

const json::Table<StandardImportPreviewItem>& json_table(const StandardImportPreviewItem*);
const json::Table<StandardImportPreview>& json_table(const StandardImportPreview*);

Result<StandardImportPreview> read_standard_import(std::string_view path);
std::string write_standard_import_preview(const StandardImportPreview& preview);

struct StandardImportRequest {
  std::string path;
  std::string mode;  // "new", "merge" or "replace"
  std::vector<StandardRecord> current_standards;
  std::optional<std::string> target_id;
  std::string expected_hash;
  std::optional<std::string> source;
};

struct StandardImportResult {
  std::vector<StandardRecord> standards;
  std::uint64_t added = 0;
  std::uint64_t merged = 0;
  std::uint64_t replaced = 0;
  std::uint64_t renamed = 0;
  std::vector<std::string> warnings;
};

// Makes the ids of standards whose id clashes; random version-4 UUIDs in
// the app, a fixed sequence in tests.
using IdSource = std::function<std::string()>;

const json::Table<StandardImportResult>& json_table(const StandardImportResult*);

Result<StandardImportResult> apply_standard_import_core(StandardImportRequest request,
                                                        const IdSource& new_id = {});
std::string write_standard_import_result(const StandardImportResult& result);

// The steps of the import, exposed for their own tests.
struct UniqueName {
  std::string name;
  bool changed = false;
};
UniqueName unique_standard_name(const std::string& name, const std::vector<StandardRecord>& list,
                                std::optional<std::size_t> left_out = std::nullopt);
std::vector<std::size_t> find_standards_by_name(const std::vector<StandardRecord>& list,
                                                const std::string& name);
std::optional<std::size_t> find_standard_index(const std::vector<StandardRecord>& list,
                                               const std::string& id);
bool add_imported_standard(StandardRecord standard, std::vector<StandardRecord>& list,
                           const std::string& source, const IdSource& new_id);
Status merge_imported_standard(StandardRecord& target, const StandardRecord& imported,
                               const std::string& source);

}  // namespace lumidra::standard_transfer
