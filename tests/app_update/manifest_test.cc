/*
 * Tests how release manifests are read and how signed release documents are verified, from strict
 * base64 up to the built-in keyring. Most cases take a good document, change one detail through
 * `with` and expect the exact message of the check that detail breaks. In a signed envelope the
 * manifest appears twice, as clear members and as a base64 payload; the signature covers the
 * payload's bytes, and the clear members must equal it as JSON. The running version is 1.7.1
 * unless a case says otherwise.
 */
#include "app_update/manifest.h"
#include "common/base64.h"

#include <gtest/gtest.h>

#include "fake_release/signing.h"

namespace lumidra::app_update {
namespace {

using test::manifest_json;

std::string message_of(const Result<UpdateInfo>& r) { return r.ok() ? "ok" : r.message(); }

// Replaces the first occurrence of `from` in `text`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  // Text that is not found fails the test, so a case cannot quietly run on an unchanged document.
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Base64Strict, RefusesWhatRfc4648Refuses) {
  EXPECT_EQ(*decode_base64_strict("aGk="), "hi");
  EXPECT_EQ(*decode_base64_strict(""), "");
  // "aGl=" is the subtle one: `l` is 37, binary 100101, and its two low bits are left over after
  // the last byte. They must be zero, as in `k`, which is 36. "aGk-" uses the URL alphabet, and
  // "aGk" lacks its padding.
  for (const char* bad : {"aGk", "aGk=\n", "aG k=", "aGl=", "aGk-", "a===", "aGk==", "=aGk"})
    EXPECT_FALSE(decode_base64_strict(bad).ok()) << bad;
  EXPECT_EQ(base64_encode("hi"), "aGk=");
}

TEST(ReadManifest, AcceptsTheLinuxInstallerAndReportsTheNewerVersion) {
  // 524,288,000 bytes is the largest size accepted; the table below shows one byte more being
  // refused.
  auto info = read_manifest(manifest_json("1.8.0", 524'288'000, std::string(64, 'A')), "1.7.1");
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_TRUE(info->update_available);
  EXPECT_EQ(info->latest_version, "1.8.0");
  EXPECT_EQ(info->installer.name, "Lumidra_1.8.0_x86_64-setup.run");
  EXPECT_EQ(info->installer.sha256, std::string(64, 'A'));  // no case folding
  EXPECT_EQ(info->size_bytes, 524'288'000u);
  EXPECT_EQ(info->published_at, "2025-06-01T08:00:00Z");
}

TEST(ReadManifest, EachCheckHasItsMessage) {
  const std::string good = manifest_json("1.8.0");
  const std::string name = "Lumidra_1.8.0_x86_64-setup.run";
  // The rows tell apart a malformed document from a well-formed one with a bad value: a size given
  // as text or as -1 is an "invalid manifest", while 0 is an "invalid installer size". Repeated
  // members and trailing text are refused as malformed too.
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"[1]", "invalid manifest"},
      {good + "x", "invalid manifest"},
      {with(good, R"("sizeBytes":1024)", R"("sizeBytes":"1024")"), "invalid manifest"},
      {with(good, R"("sizeBytes":1024)", R"("sizeBytes":-1)"), "invalid manifest"},
      {with(good, R"(,"sha256":")" + std::string(64, 'a') + "\"", ""), "invalid manifest"},
      {with(good, R"("product":"Lumidra")", R"("product":"Lumidra","product":"Lumidra")"), "invalid manifest"},
      {with(good, R"("schemaVersion":1)", R"("schemaVersion":2)"), "invalid product/schema"},
      {with(good, R"("product":"Lumidra")", R"("product":"lumidra")"), "invalid product/schema"},
      {manifest_json("v1.8.0"), "invalid version"},
      {with(good, "linux-installer", "windows-installer"), "missing installer"},
      {with(good, "}]}", R"(},{"role":"linux-installer","name":"x","url":"y","sizeBytes":1,"sha256":"z"}]})"),
       "duplicate installer"},
      {with(good, R"("name":")" + name, R"("name":"Lumidra_v1.8.0_x86_64-setup.run)"), "invalid installer path"},
      {with(good, "\"url\":\"/downloads/", "\"url\":\"https://dl.example.net/downloads/"), "invalid installer path"},
      {manifest_json("1.8.0", 0), "invalid installer size"},
      {manifest_json("1.8.0", 524'288'001), "invalid installer size"},
      {manifest_json("1.8.0", 1, std::string(63, 'a')), "invalid digest"},
      {manifest_json("1.8.0", 1, std::string(63, 'a') + "g"), "invalid digest"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(read_manifest(c.bytes, "1.7.1")), c.message) << c.bytes;
  // The manifest is good here, so the two-part running version alone causes the refusal.
  EXPECT_EQ(message_of(read_manifest(good, "1.7")), "invalid current version");
  // Another role beside the installer is ignored.
  EXPECT_TRUE(read_manifest(with(good, "[{", R"([{"role":"windows-installer","name":"a","url":"b","sizeBytes":0,"sha256":"c"},{)"),
                            "1.7.1")
                  .ok());
}

TEST(ReadManifest, CleansNotesAndPublicationTimes) {
  std::string long_note(1500, 'x');
  std::string m = with(manifest_json("1.8.0"), R"(["Faster"])",
                       "[\"a\\tb\\r\\nc\\u0085d\",\"" + long_note + "\",\"\\u0001\",\"绘枢\"]");
  auto info = read_manifest(m, "1.7.1");
  ASSERT_TRUE(info.ok()) << info.message();
  // Control characters are removed, not replaced by spaces, and 1500 characters are cut to 1000. A
  // note holding just a control character stays as an empty entry, so the number of notes does not
  // change.
  EXPECT_EQ(info->release_notes, (std::vector<std::string>{"abcd", std::string(1000, 'x'), "", "绘枢"}));
  // This is the same instant as 08:00Z, but offsets are not converted: a time not written in UTC
  // with "Z" becomes empty.
  EXPECT_EQ(normalize_published_at("2025-06-01T16:00:00+08:00"), "");
  EXPECT_EQ(normalize_published_at("2025-06-01"), "");
  EXPECT_EQ(normalize_published_at("2025-06-01T08:00:00.5Z"), "2025-06-01T08:00:00.5Z");
}

// Each test gets its own signer, and `verify` trusts that signer's keyring.
class VerifyRelease : public ::testing::Test {
 protected:
  test::TestSigner signer;
  std::string verify(const std::string& body) {
    return message_of(verify_release_document(body, signer.keyring(), "1.7.1"));
  }
};

TEST_F(VerifyRelease, ASignedNewerReleaseVerifies) {
  auto info = verify_release_document(signer.envelope(manifest_json("1.8.0")), signer.keyring(), "1.7.1");
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_TRUE(info->update_available);
}

TEST_F(VerifyRelease, UnsignedDocumentsMayOnlySayThereIsNothingNew) {
  // An unsigned document naming the running version offers nothing to download, so it is accepted.
  EXPECT_EQ(verify(manifest_json("1.7.1")), "ok");
  EXPECT_EQ(verify(manifest_json("1.8.0")), "更新缺少发布者签名，已拒绝下载。");
  EXPECT_EQ(verify("[]"), "invalid manifest");
  EXPECT_EQ(verify("\"x\""), "invalid manifest");
}

TEST_F(VerifyRelease, EachRungOfTheLadderHasItsMessage) {
  const std::string m = manifest_json("1.8.0");
  const std::string env = signer.envelope(m);
  // Ed25519 signing is deterministic, so signing the manifest again gives the very text found
  // inside the envelope, and `with` can replace it.
  std::string sig_b64 = base64_encode(signer.sign(m));
  std::string payload_b64 = base64_encode(m);
  // Each row damages one part of the envelope and leaves the rest usable. Cutting the signature to
  // 84 characters keeps it valid base64 but yields 63 bytes instead of 64, so its length is what
  // gets refused. An added "A" breaks the payload's base64. Edits to clear members leave the
  // encoded payload alone, and even 1.0 in place of 1 counts as a difference.
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {with(m, "}]}", R"(}],"signedPayload":")" + payload_b64 + "\"}"), "missing release signature"},
      {with(env, "\"Ed25519\"", "\"ed25519\""), "invalid signature algorithm"},
      {with(env, R"("signature":{)", R"("signature":7,"x":{)"), "invalid signature algorithm"},
      {with(env, R"("keyId":")", R"("keyid":")"), "missing signature key"},
      {with(env, signer.key_id, "ed25519-ffffffffffffffff"), "untrusted release signing key"},
      {with(env, R"("value":")", R"("v":")"), "missing signature value"},
      {with(env, sig_b64, sig_b64.substr(0, 84)), "invalid release signature"},
      {with(env, R"("signedPayload":")", R"("signedPayload":1,"p":")"), "missing signed payload"},
      {with(env, payload_b64, payload_b64 + "A"), "invalid signed payload"},
      {with(env, R"("releaseNotes":["Faster"])", R"("releaseNotes":["Slower"])"),
       "release fields differ from signed payload"},
      {with(env, R"("product":"Lumidra",)", R"("product":"Lumidra","extra":1,)"),
       "release fields differ from signed payload"},
      {with(env, R"("schemaVersion":1,)", R"("schemaVersion":1.0,)"), "release fields differ from signed payload"},
  };
  for (const Case& c : cases) EXPECT_EQ(verify(c.body), c.message) << c.body;
}

TEST_F(VerifyRelease, MembersInAnotherOrderPassButReformattedPayloadsFail) {
  const std::string m = manifest_json("1.8.0");
  std::string env = signer.envelope(m);
  // The clear members moved after the signature: same JSON value.
  std::string reordered = R"({"signature":)" + env.substr(env.find(R"("signature":)") + 12);
  // Removing this closing brace and the manifest's opening one joins the two into a single object,
  // which the manifest's own last brace closes.
  reordered.pop_back();
  reordered += "," + m.substr(1);
  EXPECT_EQ(verify(reordered), "ok");
  // Spaces leave the JSON value unchanged, so the clear members still match. The signed bytes
  // differ, however, and the signature no longer fits.
  std::string spaced = with(m, R"({"schemaVersion":1)", R"({ "schemaVersion": 1)");
  std::string forged = with(env, base64_encode(m), base64_encode(spaced));
  EXPECT_EQ(verify(forged), "release signature verification failed");
}

TEST_F(VerifyRelease, StrictEd25519RefusesMalleableAndSmallOrderSignatures) {
  const std::string m = manifest_json("1.8.0");
  std::string sig = signer.sign(m);
  // S + L: the same signature in a non-canonical form, which lax verifiers accept.
  static const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Bytes 0 to 31 of a signature are R and bytes 32 to 63 are S, lowest byte first.
  std::string malleable = sig;
  unsigned carry = 0;
  // Adds L to S byte by byte: 0x20 + 0xed is 0x10d, which stores 0x0d and carries 1. S is below L,
  // and L is just over 2^252, so the sum fits in 32 bytes and no carry is left at the end.
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(malleable[32 + i]) + kL[i] + carry;
    malleable[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  std::string env = signer.envelope(m);
  EXPECT_EQ(verify(with(env, base64_encode(sig), base64_encode(malleable))), "release signature verification failed");

  // A key of small order (the identity point) with R the identity and S = 0
  // "verifies" every message under lax rules.
  std::string identity(32, '\0');
  // The point (0, 1) is encoded as y = 1, lowest byte first. With key and R both the identity and
  // S zero, the equation S·B = R + k·A has the identity on both sides whatever the message hash k
  // is.
  identity[0] = 1;
  test::TestSigner weak;
  // Replaces the key that the keyring publishes, so the envelope still names a known key and the
  // check gets as far as the signature.
  weak.public_key = identity;
  std::string weak_sig = identity + std::string(32, '\0');
  std::string weak_env = with(weak.envelope(m), base64_encode(weak.sign(m)), base64_encode(weak_sig));
  EXPECT_EQ(message_of(verify_release_document(weak_env, weak.keyring(), "1.7.1")),
            "release signature verification failed");

  // 32 bytes that are no point of the curve (y = 2 has no x).
  test::TestSigner off;
  off.public_key = std::string(32, '\0');
  off.public_key[0] = 2;
  // Bytes that decode to no point are reported as a bad key, unlike the small-order key above,
  // which ends as a failed signature.
  EXPECT_EQ(message_of(verify_release_document(off.envelope(m), off.keyring(), "1.7.1")), "invalid signing key");
  // A key that is not 32 bytes, and a keyring that cannot be read.
  off.public_key = "short";
  EXPECT_EQ(message_of(verify_release_document(off.envelope(m), off.keyring(), "1.7.1")), "invalid signing key");
  // The envelope is the good one from above, so the keyring alone is at fault.
  EXPECT_EQ(message_of(verify_release_document(env, "{}", "1.7.1")), "invalid embedded keyring");
}

TEST(BuiltinKeyring, IsOneReadableKey) {
  auto keyring = read_keyring(builtin_release_keyring());
  ASSERT_TRUE(keyring.ok()) << keyring.message();
  // Stops the test unless there is exactly one key, so the indexing below stays in range.
  ASSERT_EQ(keyring->keys.size(), 1u);
  // "ed25519-" takes 8 characters and 16 more follow, the same shape as the unknown key id used in
  // the ladder above.
  EXPECT_EQ(keyring->keys[0].key_id.size(), 24u);
  EXPECT_EQ(decode_base64_strict(keyring->keys[0].public_key)->size(), 32u);
}

}  // namespace
}  // namespace lumidra::app_update
