/*
 * Runs the assistant's commands by name against the fake gateway. The constructor fills the
 * services with a stored token, a converter that notes the paths it is given and a JPEG maker of
 * settable size. call() then looks the command up, runs it on parsed JSON, and returns the reply
 * with the channel messages a fresh recorder gathered.
 */
#include "assistant/command_harness.h"

#include "support/files.h"

namespace lumidra::assistant::test {

CommandHarness::CommandHarness() {
  secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
  services.gateway.net = fake.environment();
  services.gateway.secrets = &secrets;
  services.image_to_data_url = [this](const std::string& path) -> Result<std::string> {
    // Noted before the read, so a path that fails is listed too.
    converted.push_back(path);
    auto bytes = lumidra::test::read_file(path);
    if (!bytes) return make_error("读取本地图片失败：No such file or directory (os error 2)");
    // Base64 length, four characters per started group of three bytes: 6 bytes give 8.
    return "data:image/jpeg;base64," + std::string(4 * ((bytes->size() + 2) / 3), 'A');
  };
  services.reference_jpeg = [this](const imaging::Image& image) -> Result<std::string> {
    return std::to_string(image.width) + "x" + std::to_string(image.height) +
           std::string(jpeg_size > 20 ? jpeg_size - std::to_string(image.width).size() -
                                            std::to_string(image.height).size() - 1
                                      : 0,
                       '.');
  };
  services.media_roots = [this] { return std::vector<std::filesystem::path>{assets, home.path() / "out"}; };
}

Outcome CommandHarness::call(const std::string& command, const std::string& args_json) {
  if (!registered_) {
    register_commands(table_, services);
    registered_ = true;
  }
  const lib::Command* c = table_.find(command);
  if (!c) return {false, "no command " + command, {}};
  auto peer = std::make_shared<Recorder>();
  lib::CallContext ctx(c->name, c->worker_failure, nullptr, peer);
  lib::Payload payload{json::parse_text(args_json).value(), false};
  lib::CallOutcome out = c->run(ctx, std::move(payload), peer);
  return {out.ok, out.text, peer->events};
}

}  // namespace lumidra::assistant::test
