#pragma once
// The skill package export (a skill, rendered by the interface, written to a
// user-chosen .md or .json file without replacing other content) and the skill
// run report to the gateway, which lets nothing but the agreed summary leave
// the machine.

#include <string>

#include "common/result.h"
#include "gateway/hosted.h"
#include "json/value.h"
#include "lib/command_table.h"

namespace lumidra::skill_commands {

// Checks `content` against the form the extension selects, then stores it
// byte for byte; returns `target_path`.
Result<std::string> export_skill_package(const std::string& content, const std::string& target_path);

// The report's checks, in order; nothing is sent when one fails.
Status check_skill_run_report(const json::Value& payload);

void register_commands(lib::CommandTable& table, gateway::GatewayServices services);

}  // namespace lumidra::skill_commands
