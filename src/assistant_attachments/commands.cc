#include "assistant_attachments/commands.h"

#include "assistant_attachments/attachments.h"

namespace lumidra::assistant_attachments {

void register_commands(lib::CommandTable& table) {
  using namespace lib::args;
  table.add({"copy_assistant_attachment_images", lib::Mode::worker},
            [](lib::CallContext& ctx, std::string turn_id, std::vector<std::string> paths) {
              return ctx.blocking([&] { return copy_attachment_images(assistant_attachments_dir(), turn_id, paths); });
            },
            arg<std::string>("turnId"), arg<std::vector<std::string>>("paths"));
  table.add({"read_assistant_attachment_text", lib::Mode::worker},
            [](lib::CallContext& ctx, std::string path, std::string purpose) {
              return ctx.blocking([&]() -> Result<AttachmentText> { return read_attachment_text(path, purpose); });
            },
            arg<std::string>("path"), arg<std::string>("purpose"));
  table.add({"delete_assistant_attachment_turn", lib::Mode::worker},
            [](lib::CallContext& ctx, std::string turn_id) {
              return ctx.blocking([&] { return remove_attachment_turn_dir(assistant_attachments_dir(), turn_id); });
            },
            arg<std::string>("turnId"));
}

}  // namespace lumidra::assistant_attachments
