/*
 * Puts three skill material commands on the command table, each in worker mode and each running
 * its task through ctx.blocking. The import and read handlers hand their arguments straight to the
 * tasks. The frame handler checks the name first and wraps the returned path in a small record, so
 * its reply is an object with a localPath field.
 */
#include "skill_materials/commands.h"

#include "common/utf8.h"
#include "skill_materials/materials.h"

namespace lumidra::skill_materials {

namespace {
struct FramePath {
  std::string local_path;
};
const json::Table<FramePath>& json_table(const FramePath*) {
  static const json::Table<FramePath> table("FramePath", {json::field<&FramePath::local_path>("localPath")});
  return table;
}
}  // namespace

void register_commands(lib::CommandTable& table) {
  using namespace lib::args;
  table.add({"import_skill_materials", lib::Mode::worker, "材料导入线程异常。"},
            [](lib::CallContext& ctx, std::vector<std::string> paths) {
              return ctx.blocking([&] { return import_skill_materials_task(paths); });
            },
            arg<std::vector<std::string>>("paths"));
  table.add({"read_skill_materials", lib::Mode::worker, "材料读取线程异常。"},
            [](lib::CallContext& ctx, std::vector<SkillMaterial> items, std::optional<std::uint64_t> max_chars) {
              return ctx.blocking([&] { return read_skill_materials_task(items, max_chars); });
            },
            arg<std::vector<SkillMaterial>>("items"), opt<std::uint64_t>("maxChars"));
  table.add({"save_skill_material_frame", lib::Mode::worker, "参考帧保存线程异常。"},
            [](lib::CallContext& ctx, std::string png, std::string name) -> Result<FramePath> {
              // The name is only checked for length, 200 characters at most, and goes no further:
              // the task names the file by its hash.
              if (utf8_char_count(name) > 200) return make_error("参考帧名称过长。");
              return ctx.blocking([&]() -> Result<FramePath> {
                LUMIDRA_TRY(std::string path, save_skill_material_frame_task(png));
                return FramePath{std::move(path)};
              });
            },
            arg<std::string>("png"), arg<std::string>("name"));
}

}  // namespace lumidra::skill_materials
