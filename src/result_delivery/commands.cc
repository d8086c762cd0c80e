/*
 * Binds four command names to the result-file functions, with each argument looked up by name. The
 * lambdas add no logic beyond a check for a missing scope, and they keep their own copies of the
 * pointer and the opener, so the services struct need not live past registration.
 */
#include "result_delivery/commands.h"

#include "result_delivery/result_files.h"

namespace lumidra::result_delivery {

void register_commands(lib::CommandTable& table, ResultServices services) {
  using namespace lib::args;
  using Strings = std::vector<std::string>;
  table.add({"save_results_to_folder", lib::Mode::sync},
            [](const Strings& sources, const std::string& target_dir, const std::string& base_name) {
              return save_results_to_folder(sources, target_dir, base_name);
            },
            arg<Strings>("sources"), arg<std::string>("targetDir"), arg<std::string>("baseName"));
  table.add({"resolve_result_paths", lib::Mode::sync},
            [scope = services.asset_scope](const Strings& sources, const Strings& copies) -> Result<Strings> {
              // Only the pointer was copied, so a scope that is set must outlive the table. With
              // none set, the command still exists and gives this error when called.
              if (scope == nullptr) return make_error("无法授权结果文件预览：没有资源范围");
              return resolve_result_paths(*scope, sources, copies);
            },
            arg<Strings>("sources"), arg<Strings>("copies"));
  table.add({"open_result_file", lib::Mode::sync},
            [opener = services.opener](const std::string& path) { return open_result_file(opener, path); },
            arg<std::string>("path"));
  table.add({"reveal_result_file", lib::Mode::sync},
            [opener = services.opener](const std::string& path) { return reveal_result_file(opener, path); },
            arg<std::string>("path"));
}

}  // namespace lumidra::result_delivery
