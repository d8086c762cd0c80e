#include "fake_release/fake_release.h"

#include "common/sha256.h"

namespace lumidra::test {

std::string FakeReleaseHost::installer_name(const std::string& v) { return "Lumidra_" + v + "_x86_64-setup.run"; }

void FakeReleaseHost::publish(const std::string& v, const std::string& installer, std::optional<std::uint64_t> size,
                              std::optional<std::string> sha256) {
  version = v;
  std::string manifest = manifest_json(v, size.value_or(installer.size()), sha256.value_or(sha256_hex(installer)));
  script_manifest({FakeReply::json(200, signer.envelope(manifest))});
  script_installer({FakeReply::text(200, installer, "application/octet-stream")});
}

void FakeReleaseHost::script_manifest(std::vector<FakeReply> replies) {
  server.script("GET /release/latest.json", std::move(replies));
}

void FakeReleaseHost::script_installer(std::vector<FakeReply> replies) {
  server.script("GET /downloads/" + installer_name(version), std::move(replies));
}

app_update::UpdateServices FakeReleaseHost::services(const std::filesystem::path& local) const {
  app_update::UpdateServices s;
  s.host = kHost;
  s.network = server.environment();
  s.keyring = signer.keyring();
  s.local_data_dir = [local]() -> Result<std::filesystem::path> { return local; };
  return s;
}

}  // namespace lumidra::test
