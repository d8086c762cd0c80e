#pragma once
// "config.json": the settings record, its readers, the loader that overlays
// the service keys from the credential store, the writer, the save
// transaction and the configuration lock.
//
// Settings are never cached: every operation loads the file and the stored
// keys again. Service keys never stay in the file: every write passes a copy
// whose keys are blank, and the keys live in the SecretStore.
//
// A settings change runs, in this order:
//   LUMIDRA_TRY(auto guard, config_lock().lock());          // "配置写入锁不可用"
//   AppConfig cfg = load_app_config_from(store, path);
//   ... change cfg ...
//   LUMIDRA_CHECK(save_app_config(store, path, cfg));
// Lock order: configuration lock, then (inside the writer) the local write
// lock. No network wait ever happens under the configuration lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/named_mutex.h"
#include "common/result.h"
#include "config/atomic_store.h"
#include "config/cloud_records.h"
#include "config/secret_store.h"
#include "json/record.h"

namespace lumidra::config {

// The built-in gateway base address ("https://host": no port, path or
// trailing "/"), fixed at build time (CMake cache variable LUMIDRA_GATEWAY_URL).
std::string builtin_gateway_url();

// Pictures/"Lumidra"/"outputs" (the home folder when there is no Pictures
// folder, "." when there is no home either), as UTF-8 text (bytes that are
// not UTF-8 become U+FFFD).
std::string default_output_dir();

struct ApiCredential {
  std::string base_url;
  std::string api_key;
  std::string model;
  friend bool operator==(const ApiCredential&, const ApiCredential&) = default;
};
const json::Table<ApiCredential>& json_table(const ApiCredential*);

struct EagleConfig {
  std::string base_url = "http://localhost:41595";
  std::string folder_id;
  bool auto_archive = true;
  friend bool operator==(const EagleConfig&, const EagleConfig&) = default;
};
const json::Table<EagleConfig>& json_table(const EagleConfig*);

// Top-level keys in snake_case, written in this order; a missing key takes
// the default below, an unknown key is dropped, a wrong type (null included,
// but for the two cloud_* keys) rejects the whole file.
struct AppConfig {
  ApiCredential brain;
  ApiCredential vision;
  ApiCredential gen;
  std::string output_dir = default_output_dir();
  EagleConfig eagle;
  double balance = 0;
  std::string backend_url = builtin_gateway_url();
  std::optional<CloudCapabilities> cloud_capabilities;  // written as null when none
  std::optional<CloudCatalog> cloud_catalog;            // written as null when none
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};
const json::Table<AppConfig>& json_table(const AppConfig*);

AppConfig default_app_config();
EagleConfig default_eagle_config();

// The three kinds whose keys live in the store, in transaction order.
inline constexpr std::string_view kServiceKinds[] = {kBrainKind, kVisionKind, kGenKind};
ApiCredential& credential_of(AppConfig& config, std::string_view kind);
const ApiCredential& credential_of(const AppConfig& config, std::string_view kind);

// resolve_data_dir()/"config.json".
std::filesystem::path config_file_path();

// The process-wide configuration lock ("配置写入锁不可用"). Loads take it with
// lock_even_if_broken(); settings changes with lock().
NamedMutex& config_lock();

// Strict reading of one text: valid UTF-8, one JSON value and only white
// space after it (a leading BOM fails), a repeated known key fails.
std::optional<AppConfig> parse_app_config_strict(std::string_view bytes);

struct ReadAppConfig {
  AppConfig config;
  bool any_candidate_exists = false;
};
// The lenient reader: config.json, then "json.bak", then "json.tmp", then
// the defaults. A repeated key keeps its later value. Never fails, follows
// links, has no size cap.
ReadAppConfig read_app_config(const std::filesystem::path& path);
// Exactly that file, strictly; nullopt when unreadable or unsound.
std::optional<AppConfig> read_app_config_strict(const std::filesystem::path& path);
// read_app_config_strict on the file, then "json.bak", then "json.tmp".
std::optional<AppConfig> read_app_config_candidates(const std::filesystem::path& path);

// The stored secret of `kind`, or `fallback` when the entry is missing or the
// store fails (nothing is reported).
std::string stored_secret_or(SecretStore& store, std::string_view kind, std::string_view fallback);

// The settings with the stored keys filled in; the caller holds the
// configuration lock. When no candidate file exists, the defaults are written
// (keys blank; the outcome is ignored). Never fails.
AppConfig load_app_config_from(SecretStore& store, const std::filesystem::path& path);
// The same load, noting each failed read of a stored key as
// "读取 {kind} 凭据失败：{cause}" (the last failure wins) for the configuration view.
AppConfig load_app_config_reporting(SecretStore& store, const std::filesystem::path& path,
                                    std::optional<std::string>& credential_error);
// load_app_config_from(config_file_path()) under the configuration lock (also
// when it is broken). For callers that only read settings.
AppConfig load_app_config(SecretStore& store);

// The atomic JSON write of the record exactly as passed (the caller blanks
// the keys); the current file becomes the backup only when it reads strictly.
Status write_app_config(const std::filesystem::path& path, const AppConfig& config);

// One store write of a transaction: the kind and what the entry held before.
struct WrittenSecret {
  std::string kind;
  std::optional<std::string> previous;
};

// Undoes the writes in the order they were made: a previous secret is written
// back ("恢复 {} 旧凭据失败：{}"), an entry that did not exist is deleted
// ("删除 {} 已写入凭据失败：{}"). Stops at the first failure.
Status rollback_stored_secrets(SecretStore& store, const std::vector<WrittenSecret>& written);

// Rolls `written` back and describes the failed transaction: "{cause}{done}"
// when the rollback worked, else
// "{cause}；且回滚已写入凭据失败：{rollback}（事务失败且回滚失败）{after_failure}".
std::string rollback_with_message(SecretStore& store, const std::vector<WrittenSecret>& written,
                                  const std::string& cause, std::string_view done,
                                  std::string_view after_failure = "");

// The save transaction: non-empty keys of brain, vision and gen move into the
// store (with rollback on failure), then config.json is written with them
// blank. `config` itself is not changed. The caller holds the lock.
Status save_app_config(SecretStore& store, const std::filesystem::path& path, const AppConfig& config);

template <>
struct JsonCodec<AppConfig> {
  static Result<std::string> serialise(const AppConfig& config) { return json::write(config); }
  static void serialise_to(BlockSink& sink, const AppConfig& config) { json::write_to(sink, config); }
  static Result<AppConfig> parse(std::string_view bytes);
  static bool is_sound(std::string_view bytes) { return parse_app_config_strict(bytes).has_value(); }
};

}  // namespace lumidra::config
