// The assembled command table against the table of all commands
// (command_rows.h): every registered command has its row, with the same mode
// and the same argument keys in the same order.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "assembly/assembly.h"
#include "assembly/command_rows.h"
#include "config/scoped_env.h"
#include "config/secret_store.h"
#include "lib/asset_scope.h"
#include "lib/desktop_seams.h"
#include "support/temp_dir.h"

namespace lumidra {
namespace {

// Gives a failed comparison readable words to print. The "?" is reached only by a value outside
// the three cases.
std::string mode_text(lib::Mode mode) {
  switch (mode) {
    case lib::Mode::sync: return "sync";
    case lib::Mode::task: return "task";
    case lib::Mode::worker: return "worker";
  }
  return "?";
}

// Rebuilds the notation of the rows from a command's own arguments: an optional "priority" becomes
// "priority?", a channel "onEvent" becomes "onEvent*". The sequence is kept because it is part of
// what is compared.
std::vector<std::string> keys_of(const lib::Command& c) {
  std::vector<std::string> out;
  for (const auto& a : c.arguments) {
    switch (a.kind) {
      case lib::ArgKey::Kind::required: out.push_back(a.key); break;
      case lib::ArgKey::Kind::optional: out.push_back(a.key + "?"); break;
      case lib::ArgKey::Kind::channel: out.push_back(a.key + "*"); break;
    }
  }
  return out;
}

TEST(CommandTableTest, EveryRegisteredCommandMatchesItsRow) {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()}, xdg{"XDG_CONFIG_HOME", std::nullopt};
  std::map<std::string_view, const test::CommandRow*> rows;
  // emplace refuses a name already present, so a duplicate row fails here instead of hiding behind
  // the first.
  for (const auto& row : test::all_command_rows()) EXPECT_TRUE(rows.emplace(row.name, &row).second) << row.name;

  // The services point to these locals, which are declared before the table and therefore outlive
  // it.
  config::MemorySecretStore secrets;
  lib::AssetScope scope(home.path() / "assets");
  lib::MemoryClipboard clipboard;
  assembly::Services services;
  services.secrets = &secrets;
  services.asset_scope = &scope;
  services.clipboard = &clipboard;
  lib::CommandTable table;
  assembly::register_all_commands(table, services);
  // With an empty table the loop below would pass without checking anything.
  ASSERT_GT(table.size(), 0u);

  for (const std::string& name : table.names()) {
    SCOPED_TRACE(name);
    auto it = rows.find(name);
    // An ASSERT, because the iterator is dereferenced in the comparisons that follow.
    ASSERT_NE(it, rows.end()) << "registered, but in no row";
    const lib::Command* c = table.find(name);
    EXPECT_EQ(mode_text(c->mode), mode_text(it->second->mode));
    EXPECT_EQ(keys_of(*c), std::vector<std::string>(it->second->arguments.begin(), it->second->arguments.end()));
  }
}

}  // namespace
}  // namespace lumidra
