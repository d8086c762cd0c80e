/*
 * Registers three attachment commands, binding named arguments, in the order of the handler's
 * parameters, to coroutines that each await one file operation and pass its result on unchanged;
 * copy and delete work by turn id under the attachments folder, while read takes a path and a
 * purpose.
 */
#include "assistant_attachments/commands.h"

#include "assistant_attachments/attachments.h"
#include "lib/async.h"

namespace lumidra::assistant_attachments {

void register_commands(lib::CommandTable& table) {
  using namespace lib::args;
  // File and image work on the blocking pool; the command waits without a thread.
  table.add({"copy_assistant_attachment_images", lib::Mode::worker},
            [](lib::CallContext& ctx, std::string turn_id,
               std::vector<std::string> paths) -> lib::Async<Result<std::vector<AttachmentImageItem>>> {
              // The inner lambda borrows turn_id and paths by reference. That holds because both
              // are by-value parameters, kept in the coroutine's frame until the awaited work is
              // done.
              co_return co_await ctx.blocking_async(
                  [&] { return copy_attachment_images(assistant_attachments_dir(), turn_id, paths); });
            },
            arg<std::string>("turnId"), arg<std::vector<std::string>>("paths"));
  table.add({"read_assistant_attachment_text", lib::Mode::worker},
            [](lib::CallContext& ctx, std::string path, std::string purpose) -> lib::Async<Result<AttachmentText>> {
              co_return co_await ctx.blocking_async(
                  [&]() -> Result<AttachmentText> { return read_attachment_text(path, purpose); });
            },
            arg<std::string>("path"), arg<std::string>("purpose"));
  table.add({"delete_assistant_attachment_turn", lib::Mode::worker},
            [](lib::CallContext& ctx, std::string turn_id) -> lib::Async<Status> {
              co_return co_await ctx.blocking_async(
                  [&] { return remove_attachment_turn_dir(assistant_attachments_dir(), turn_id); });
            },
            arg<std::string>("turnId"));
}

}  // namespace lumidra::assistant_attachments
