#pragma once
// The signed release manifest: its records, the checks of read_manifest and
// the verification ladder of a served document (strict Ed25519 over the exact
// payload bytes, then the members in the clear must equal the payload).
// Failure texts are the short English phrases the interface matches.
//
// The trusted keyring is a build setting (CMake cache variable
// LUMIDRA_RELEASE_KEYRING, the keyring's JSON text); builtin_release_keyring()
// returns it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/record.h"

namespace lumidra::app_update {

// This build's installer: the manifest keeps its format; the role and the
// name are the Linux ones.
inline constexpr std::string_view kInstallerRole = "linux-installer";
inline constexpr std::string_view kInstallerNamePrefix = "Lumidra_";
inline constexpr std::string_view kInstallerNameSuffix = "_x86_64-setup.run";
inline constexpr std::uint64_t kMaxInstallerBytes = 524'288'000;
inline constexpr std::size_t kMaxManifestBytes = 262'144;

struct Installer {
  std::string role;
  std::string name;
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  friend bool operator==(const Installer&, const Installer&) = default;
};
const json::Table<Installer>& json_table(const Installer*);

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::vector<std::string> release_notes;
  std::uint64_t size_bytes = 0;
  std::string published_at;
  Installer installer;
};
// The reply of check_app_update: every field but the installer, in this order.
const json::Table<UpdateInfo>& json_table(const UpdateInfo*);

struct Key {
  std::string key_id;
  std::string public_key;
};
const json::Table<Key>& json_table(const Key*);
struct Keyring {
  std::vector<Key> keys;
};
const json::Table<Keyring>& json_table(const Keyring*);
Result<Keyring> read_keyring(std::string_view text);

std::string builtin_release_keyring();

// RFC 4648 standard alphabet, "=" filling required, no other characters,
// zero leftover bits.
Result<std::string> decode_base64_strict(std::string_view text);

// Control characters removed, then the first 1,000 characters kept.
std::string clean_release_note(std::string_view note);
// Unchanged when 1..40 bytes, ending in "Z" and RFC 3339; else "".
std::string normalize_published_at(std::string_view text);

// Every manifest check against the running version.
Result<UpdateInfo> read_manifest(std::string_view bytes, std::string_view current_version);

// Steps after the body was read: parse, signature, keyring, payload, clear
// members, read_manifest.
Result<UpdateInfo> verify_release_document(std::string_view body, std::string_view keyring_text,
                                           std::string_view current_version);

}  // namespace lumidra::app_update
