#pragma once
// The assistant's commands run through the command table against the fake
// gateway, with a private HOME and stand-ins for the media converters.

#include <memory>
#include <string>
#include <vector>

#include "assistant/commands.h"
#include "config/scoped_env.h"
#include "config/secret_store.h"
#include "fake_gateway/fake_gateway.h"
#include "lib/command_table.h"
#include "support/temp_dir.h"

namespace lumidra::assistant::test {

struct Outcome {
  bool ok = false;
  std::string text;                 // the reply's JSON, or the message
  std::vector<std::string> events;  // channel messages, in order
  json::Value value() const { return json::parse_text(text).value(); }
};

class Recorder : public lib::CallPeer {
 public:
  void channel_send(std::uint32_t, std::string json_text) override { events.push_back(std::move(json_text)); }
  void emit(std::string_view, std::string) override {}
  std::vector<std::string> events;
};

class CommandHarness {
 public:
  CommandHarness();
  Outcome call(const std::string& command, const std::string& args_json);

  lumidra::test::TempDir home;
  lumidra::test::ScopedEnv home_env{"HOME", home.path().string()};
  lumidra::test::ScopedEnv p1{"HTTPS_PROXY", std::nullopt}, p2{"https_proxy", std::nullopt},
      p3{"ALL_PROXY", std::nullopt}, p4{"all_proxy", std::nullopt};
  lumidra::test::FakeGateway fake;
  config::MemorySecretStore secrets;
  AssistantServices services;
  std::filesystem::path assets = home.path() / ".lumidra" / "assets";
  // What the stand-in converters saw and made.
  std::vector<std::string> converted;
  std::size_t jpeg_size = 1000;

 private:
  lib::CommandTable table_;
  bool registered_ = false;
};

}  // namespace lumidra::assistant::test
