#pragma once
// A release signing key made by the test, and signed manifest documents.

#include <string>
#include <string_view>

namespace lumidra::test {

struct TestSigner {
  TestSigner();  // a fresh key pair
  std::string key_id = "ed25519-0123456789abcdef";
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes
  std::string keyring() const;  // the keyring JSON with this one key
  std::string sign(std::string_view payload) const;  // 64 bytes
  // {clear members of `manifest`, "signature", "signedPayload"}.
  std::string envelope(std::string_view manifest_json) const;
};

// A manifest for `version` whose installer has `size` bytes and digest `sha256`.
std::string manifest_json(std::string_view version, unsigned long long size = 1024,
                          std::string_view sha256 = std::string(64, 'a'));

}  // namespace lumidra::test
