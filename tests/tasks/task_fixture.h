/*
 * Gives each test its own gateway, home directory and secret store, joined up in the constructor
 * before the test body runs. Tests call the task functions directly with the shared services and
 * config, or use run, which parses JSON arguments and executes the registered command on the
 * calling thread.
 */
#pragma once
// A fake gateway, a private home with "config.json" and an in-memory
// credential store, for the task commands' tests.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/app_config.h"
#include "config/scoped_env.h"
#include "config/secret_store.h"
#include "fake_gateway/fake_gateway.h"
#include "gateway/host_check.h"
#include "support/temp_dir.h"
#include "json/value.h"
#include "lib/command_table.h"
#include "tasks/commands.h"
#include "tasks/services.h"

namespace lumidra::tasks {

inline constexpr const char* kKey = "4a3f3c3e-1b2d-4c5e-9f60-718293a4b5c6";

class TaskFixture : public ::testing::Test {
 protected:
  TaskFixture() {
    secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
    services.gateway.net = fake.environment();
    services.gateway.secrets = &secrets;
    config = gateway::gateway_config(secrets);
    config.output_dir = (home / "out").string();
    std::filesystem::create_directories(home / ".lumidra");
    std::ofstream(home / ".lumidra" / "config.json") << R"({"output_dir":")" << config.output_dir << R"("})";
  }

  // Runs a command of the table as the dispatcher would, its blocking work inline.
  lib::CallOutcome run(const std::string& name, const std::string& args) {
    // Registration waits for the first run, so a test can change the services beforehand.
    if (table.size() == 0) register_commands(table, services);
    const lib::Command* command = table.find(name);
    if (command == nullptr) return {false, "no command " + name};
    lib::CallContext ctx(command->name, command->worker_failure, nullptr, nullptr);
    lib::Payload payload{json::parse_bytes(args).value()};
    return command->run(ctx, std::move(payload), nullptr);
  }

  // Must be declared before home_env, whose initialiser uses its path.
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  // Proxy settings of the machine are cleared so that they cannot divert requests from the fake
  // gateway.
  test::ScopedEnv p1{"HTTPS_PROXY", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"ALL_PROXY", std::nullopt},
      p4{"all_proxy", std::nullopt};
  test::FakeGateway fake;
  config::MemorySecretStore secrets;
  TaskServices services;
  config::AppConfig config;
  lib::CommandTable table;
};

}  // namespace lumidra::tasks
