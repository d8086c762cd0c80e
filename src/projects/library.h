#pragma once
// The project library's layout: where it lives, what a project id looks like
// and where an id's deletion record is kept. An id is joined to the library
// root only after parse_project_id accepted it, so it never names a path
// outside the root.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumidra::projects {

struct LibraryPaths {
  std::filesystem::path root;       // <data dir>/projects
  std::filesystem::path workspace;  // <data dir>/workspace.json
};

// Never fails and creates nothing.
LibraryPaths project_library_paths();

// The canonical id text (equal to the input): "项目 ID 无效。" when the text is
// no UUID in any usual notation, "项目 ID 必须使用规范 UUID。" when it is one
// but not written canonically.
Result<std::string> parse_project_id(std::string_view text);

// <root>/.deleted
std::filesystem::path deletion_records_dir(const std::filesystem::path& root);

// <root>/.deleted/<id>.json, once the record and both its backup siblings
// pass ensure_safe_path (the first failing check's message otherwise).
Result<std::filesystem::path> deletion_record_path(const std::filesystem::path& root, std::string_view id);

}  // namespace lumidra::projects
