/*
 * Builds the settings view in two phases. Under the configuration lock, get_app_config moves plain
 * keys out of the file, removes the service keys from store and file, and loads what is left;
 * after the lock is released it fills the view from that private copy. The two clean-up steps each
 * read the file afresh, so the second sees what the first wrote. Failures end up as texts in the
 * view, never as an error result.
 */
#include "config/config_view.h"

#include <unistd.h>

#include <vector>

#include "common/whitespace.h"

namespace lumidra::config {
namespace fs = std::filesystem;
using json::field;

const json::Table<AppConfigView>& json_table(const AppConfigView*) {
  using V = AppConfigView;
  static const json::Table<V> table("AppConfigView", {
      field<&V::brain>("brain"),
      field<&V::vision>("vision"),
      field<&V::gen>("gen"),
      field<&V::output_dir>("outputDir"),
      field<&V::configured>("configured"),
      field<&V::brain_configured>("brainConfigured"),
      field<&V::vision_configured>("visionConfigured"),
      field<&V::gen_configured>("genConfigured"),
      field<&V::eagle>("eagle"),
      field<&V::backend_url>("backendUrl"),
      field<&V::cloud_capabilities>("cloudCapabilities"),
      field<&V::cloud_catalog>("cloudCatalog"),
      field<&V::migration_warning>("migrationWarning"),
      field<&V::credential_error>("credentialError"),
      field<&V::edition>("edition"),
  });
  return table;
}

namespace {

constexpr std::string_view kKeptPlain = "，保留原明文配置，未宣称迁移完成";

// `written` lists what the migration has changed in the store so far, `cause` is the error that
// stopped it, and `done` is the ending that goes with that stage.
std::string migration_failure(SecretStore& store, const std::vector<WrittenSecret>& written, const std::string& cause,
                              std::string_view done) {
  return rollback_with_message(store, written, cause, done, kKeptPlain);
}

// One non-empty key is enough; a key of blanks counts too, since the text is not trimmed.
bool has_plain_key(const AppConfig& config) {
  for (std::string_view kind : kServiceKinds)
    if (!credential_of(config, kind).api_key.empty()) return true;
  return false;
}

// Step 1: plain keys in the file move into the store; the rewritten file
// holds them blank and its fresh backup (which holds them plain) is removed.
std::optional<std::string> migrate_plain_keys(SecretStore& store, const fs::path& path) {
  // When no candidate can be read the defaults stand in, so a missing file is no error here.
  AppConfig config = read_app_config_candidates(path).value_or(default_app_config());
  if (!has_plain_key(config)) return std::nullopt;
  // Grows by one entry for each key stored, with the value it replaced, so that a later failure
  // can be rolled back.
  std::vector<WrittenSecret> written;
  for (std::string_view kind_view : kServiceKinds) {
    ApiCredential& credential = credential_of(config, kind_view);
    if (credential.api_key.empty()) continue;
    std::string kind(kind_view);
    // The old value must be read before the write below replaces it. If that read fails, the
    // migration stops while this service's entry is still untouched.
    auto previous = read_stored_secret(store, kind);
    if (!previous.ok())
      return migration_failure(store, written, "迁移时读取 " + kind + " 旧凭据失败：" + previous.message(),
                               "；已中止迁移并回滚已写入凭据，保留原明文配置，未宣称迁移完成");
    Status stored = write_stored_secret(store, kind, credential.api_key);
    if (!stored.ok())
      return migration_failure(store, written, "凭据管理器写入失败（" + kind + "）：" + stored.message(),
                               "；已回滚本次迁移写入的凭据，保留原明文配置，未宣称迁移完成。");
    // Recorded only after the write succeeded: if the second service fails, the list holds just
    // the first one.
    written.push_back(WrittenSecret{kind, std::move(previous).value()});
  }
  // The keys are blanked only once all of them are in the store. Until the write below succeeds,
  // the file on disk still holds them, so a failure up to that point loses no key.
  for (std::string_view kind : kServiceKinds) credential_of(config, kind).api_key.clear();
  Status saved = write_app_config(path, config);
  if (!saved.ok())
    return migration_failure(store, written, "迁移后写入主配置失败：" + saved.message(),
                             "；已回滚本次迁移写入的凭据，保留原明文配置，未宣称迁移完成。");
  ::unlink(with_json_extension(path, "json.bak").c_str());
  return std::nullopt;
}

// Step 2: the three service keys leave both the store and the file.
void remove_service_keys(SecretStore& store, const fs::path& path) {
  AppConfig config = read_app_config_candidates(path).value_or(default_app_config());
  bool changed = false;
  // The store entry is deleted whether or not the file holds a key, and a failed deletion is
  // ignored so that the remaining services are still handled.
  for (std::string_view kind : kServiceKinds) {
    (void)delete_stored_secret(store, kind);
    ApiCredential& credential = credential_of(config, kind);
    if (!credential.api_key.empty()) {
      credential.api_key.clear();
      changed = true;
    }
  }
  // With no key in the file there is nothing to rewrite, which spares a disk write on ordinary
  // calls. After a failed write the backup is left alone.
  if (!changed || !write_app_config(path, config).ok()) return;
  // The write just copied the file with its plain keys to the backup: a
  // secret must not stay on disk in clear, so that backup goes too.
  fs::path backup = with_json_extension(path, "json.bak");
  // The backup goes only when it can be read and does hold a plain key; one without keys stays
  // useful for recovery.
  if (auto old = read_app_config_strict(backup); old && has_plain_key(*old)) ::unlink(backup.c_str());
}

}  // namespace

AppConfigView get_app_config(SecretStore& store) {
  fs::path path = config_file_path();
  AppConfigView view;
  AppConfig config;
  {
    // The guard's scope ends before the view is filled, so the lock covers only the file and store
    // work. Loading must come last of the three steps, or `config` would still carry what the
    // others remove.
    NamedMutex::Guard guard = config_lock().lock_even_if_broken();
    view.migration_warning = migrate_plain_keys(store, path);
    remove_service_keys(store, path);
    config = load_app_config_reporting(store, path, view.credential_error);
  }
  // The credentials are not copied whole: only this model name crosses over, so no key can reach
  // the interface through brain, vision or gen.
  view.gen.model = config.gen.model;
  view.output_dir = config.output_dir;
  view.backend_url = builtin_gateway_url();
  bool configured = !trim(view.backend_url).empty();
  // All four flags share one answer, whether the gateway address is more than whitespace; user
  // keys play no part.
  view.configured = view.brain_configured = view.vision_configured = view.gen_configured = configured;
  view.eagle = config.eagle;
  view.cloud_capabilities = config.cloud_capabilities;
  view.cloud_catalog = std::move(config.cloud_catalog);
  return view;
}

}  // namespace lumidra::config
