#include "fake_release/signing.h"

#include <sodium.h>

#include "app_update/manifest.h"
#include "common/base64.h"

namespace lumidra::test {

TestSigner::TestSigner() {
  if (sodium_init() < 0) std::abort();
  public_key.resize(crypto_sign_PUBLICKEYBYTES);
  secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()),
                      reinterpret_cast<unsigned char*>(secret_key.data()));
}

std::string TestSigner::keyring() const {
  return R"({"schemaVersion":1,"keys":[{"keyId":")" + key_id + R"(","publicKey":")" +
         base64_encode(public_key) + R"("}]})";
}

std::string TestSigner::sign(std::string_view payload) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  return sig;
}

std::string TestSigner::envelope(std::string_view manifest) const {
  std::string body(manifest.substr(0, manifest.rfind('}')));
  body += R"(,"signature":{"algorithm":"Ed25519","keyId":")" + key_id + R"(","value":")" +
          base64_encode(sign(manifest)) + R"("},"signedPayload":")" + base64_encode(manifest) +
          "\"}";
  return body;
}

std::string manifest_json(std::string_view version, unsigned long long size, std::string_view sha256) {
  std::string v(version);
  std::string name = "Lumidra_" + v + "_x86_64-setup.run";
  return R"({"schemaVersion":1,"product":"Lumidra","version":")" + v +
         R"(","publishedAt":"2025-06-01T08:00:00Z","releaseNotes":["Faster"],"files":[{"role":"linux-installer","name":")" +
         name + R"(","url":"/downloads/)" + name + R"(","sizeBytes":)" + std::to_string(size) + R"(,"sha256":")" +
         std::string(sha256) + R"("}]})";
}

}  // namespace lumidra::test
