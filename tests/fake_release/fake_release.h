#pragma once
// The fake release host: the fake gateway's HTTPS server (test CA, request
// log, scripted replies) serving "/release/latest.json" signed with a key the
// test made, and the installer under "/downloads/{name}". Clients reach it as
// "downloads.example.net" through fake.environment().
//
//   test::FakeReleaseHost host;
//   host.publish("1.8.0", installer_bytes);           // manifest + installer
//   host.script_installer({test::FakeReply::...});    // or any reply of your own
//   app_update::UpdateServices s = host.services(dir.path());

#include <filesystem>
#include <string>
#include <vector>

#include "app_update/update.h"
#include "fake_gateway/fake_gateway.h"
#include "fake_release/signing.h"

namespace lumidra::test {

class FakeReleaseHost {
 public:
  static constexpr const char* kHost = "downloads.example.net";

  FakeReleaseHost() = default;

  // A signed manifest for `version` whose installer is `installer` (its size
  // and SHA-256 unless given), and the installer itself as one plain reply.
  void publish(const std::string& version, const std::string& installer, std::optional<std::uint64_t> size = {},
               std::optional<std::string> sha256 = {});
  void script_manifest(std::vector<FakeReply> replies);
  void script_installer(std::vector<FakeReply> replies);
  static std::string installer_name(const std::string& version);

  // The update's services against this host, running the build's own
  // version, with the application-local data folder `local`.
  app_update::UpdateServices services(const std::filesystem::path& local) const;

  FakeGateway server;
  TestSigner signer;
  std::string version;
};

}  // namespace lumidra::test
