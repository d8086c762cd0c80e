#pragma once
// The Eagle commands: get_eagle_status, connect_eagle, archive_to_eagle (on
// the task runtime) and the three inbox commands (on the main thread).
// save_eagle_config lives with the shell's own commands.

#include <functional>
#include <memory>

#include "config/secret_store.h"
#include "eagle/inbox_import.h"
#include "eagle/transport.h"
#include "lib/command_table.h"

namespace lumidra::eagle {

struct EagleServices {
  config::SecretStore* secrets = nullptr;
  // A fresh transport per command (each builds its own client).
  std::function<std::unique_ptr<EagleTransport>()> transport;
  InboxMedia media;
};

// Network commands only when a transport is given; inbox commands only when
// the media functions are.
void register_commands(lib::CommandTable& table, const EagleServices& services);

}  // namespace lumidra::eagle
