#pragma once
// The gateway client's commands: refresh_capabilities, refresh_catalog and
// get_balance: task commands without arguments whose network waits hold no
// thread (the host check's name lookup runs on the blocking pool).

#include "gateway/hosted.h"
#include "lib/command_table.h"

namespace lumidra::gateway {

// The commands keep a copy of `services`; its credential store must outlive the table.
void register_commands(lib::CommandTable& table, GatewayServices services);

}  // namespace lumidra::gateway
