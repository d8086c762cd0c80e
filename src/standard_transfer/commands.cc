/*
 * Binds four command names to the export and import functions, turning JSON arguments into typed
 * parameters and handing back a result or an error. No state is kept between calls: the content
 * hash returned by read_standard_import must come back to apply_standard_import as expectedHash,
 * which ties the two together.
 */
#include "standard_transfer/commands.h"

#include "common/utf8.h"
#include "standard_transfer/standard_export.h"
#include "standard_transfer/standard_import.h"
#include "workspace/workspace.h"

namespace lumidra::standard_transfer {

void register_commands(lib::CommandTable& table) {
  using lib::args::arg;
  using lib::args::opt;
  // The standard travels as a one-element list, which is the count build_standard_export demands
  // for this kind.
  table.add({"export_standard", lib::Mode::sync},
            [](StandardRecord standard, std::string target_path) -> Result<std::string> {
              LUMIDRA_TRY(std::string path, export_standards("single", {std::move(standard)}, target_path));
              // A Linux path may hold bytes that are not UTF-8, while the reply is text.
              return utf8_lossy(path);
            },
            arg<StandardRecord>("standard"), arg<std::string>("targetPath"));
  table.add({"export_standards_pack", lib::Mode::sync},
            [](std::vector<StandardRecord> standards, std::string target_path) -> Result<std::string> {
              LUMIDRA_TRY(std::string path, export_standards("pack", std::move(standards), target_path));
              return utf8_lossy(path);
            },
            arg<std::vector<StandardRecord>>("standards"), arg<std::string>("targetPath"));
  table.add({"read_standard_import", lib::Mode::sync},
            [](std::string path) { return read_standard_import(path); }, arg<std::string>("path"));
  // The arg and opt entries pair with the lambda's parameters by position. Several are plain
  // strings, so swapping two would still compile and put, say, the hash in the mode.
  table.add({"apply_standard_import", lib::Mode::sync},
            [](std::string path, std::string mode, std::vector<StandardRecord> current,
               std::optional<std::string> target_id, std::string expected_hash,
               std::optional<std::string> source) {
              StandardImportRequest request;
              request.path = std::move(path);
              request.mode = std::move(mode);
              request.current_standards = std::move(current);
              request.target_id = std::move(target_id);
              request.expected_hash = std::move(expected_hash);
              request.source = std::move(source);
              return apply_standard_import_core(std::move(request));
            },
            arg<std::string>("path"), arg<std::string>("mode"),
            arg<std::vector<StandardRecord>>("currentStandards"), opt<std::string>("targetId"),
            arg<std::string>("expectedHash"), opt<std::string>("source"));
}

}  // namespace lumidra::standard_transfer
