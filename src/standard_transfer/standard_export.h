#pragma once
// Writing standards transfer files to a place the user chose: one standard
// or the whole library.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "standard_transfer/transfer_file.h"

namespace lumidra::standard_transfer {

// The trimmed path with the kind's extension forced (case-sensitive).
Result<std::filesystem::path> resolve_export_target(std::string_view target_path,
                                                    std::string_view extension);

// Checks and normalises the standards, drops their images and fills the
// record; `now` is the export time.
Result<StandardExport> build_standard_export(std::string_view kind,
                                             std::vector<StandardRecord> standards,
                                             UtcTime now);

// Writes the file beside the target, fsyncs it and renames it over the
// target in one move: the target is at every moment the old or the new file.
Status write_standard_export(const std::filesystem::path& final_path, const StandardExport& file);

// The whole export: resolve, build, write; replies with the final path.
Result<std::string> export_standards(std::string_view kind, std::vector<StandardRecord> standards,
                                     std::string_view target_path);

}  // namespace lumidra::standard_transfer
