#pragma once
// The generation-task commands: submit_task, get_task, list_tasks,
// lookup_tasks, download_task_image, download_task_video,
// create_video_quote, submit_video_task and upload_video_reference.

#include "lib/command_table.h"
#include "tasks/services.h"

namespace lumidra::tasks {

// The commands keep a copy of `services`; its credential store must outlive the table.
void register_commands(lib::CommandTable& table, TaskServices services);

}  // namespace lumidra::tasks
