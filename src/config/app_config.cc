/*
 * Loads and saves the settings record, whose service keys belong in the credential store and not
 * in the file. Loading takes the first candidate file that parses, else the defaults, and then
 * overlays the stored keys kind by kind. Saving runs the other way: keys move from a copy into the
 * store, the blanked copy is written to the file, and a failure on the way triggers a rollback of
 * the store writes already made. Only load_app_config takes the configuration lock here, so other
 * callers must hold it across their whole load, change and save.
 */
#include "config/app_config.h"

#include <sys/stat.h>

#include <limits>

#include "common/io.h"
#include "common/utf8.h"
#include "config/data_dir.h"
#include "json/value.h"

namespace lumidra::config {
namespace fs = std::filesystem;
using json::field;

std::string builtin_gateway_url() { return LUMIDRA_GATEWAY_URL; }

std::string default_output_dir() {
  fs::path base = pictures_dir().value_or(profile_dir());
  // Both readers reject a file that is not valid UTF-8, so the path is made valid before it enters
  // the record.
  return utf8_lossy((base / "Lumidra" / "outputs").native());
}

// The pointer only selects the overload by type and is never read. The table is built on the first
// call and shared afterwards.
const json::Table<ApiCredential>& json_table(const ApiCredential*) {
  static const json::Table<ApiCredential> table("ApiCredential", {
      field<&ApiCredential::base_url>("baseUrl"),
      field<&ApiCredential::api_key>("apiKey"),
      field<&ApiCredential::model>("model"),
  });
  return table;
}

const json::Table<EagleConfig>& json_table(const EagleConfig*) {
  static const json::Table<EagleConfig> table("EagleConfig", {
      field<&EagleConfig::base_url>("baseUrl"),
      field<&EagleConfig::folder_id>("folderId"),
      field<&EagleConfig::auto_archive>("autoArchive"),
  });
  return table;
}

const json::Table<AppConfig>& json_table(const AppConfig*) {
  // These are the keys in the file. Renaming one loses that setting from existing files without an
  // error: the old key is dropped as unknown and the new one takes its default.
  static const json::Table<AppConfig> table("AppConfig", {
      field<&AppConfig::brain>("brain"),
      field<&AppConfig::vision>("vision"),
      field<&AppConfig::gen>("gen"),
      field<&AppConfig::output_dir>("output_dir"),
      field<&AppConfig::eagle>("eagle"),
      field<&AppConfig::balance>("balance"),
      field<&AppConfig::backend_url>("backend_url"),
      field<&AppConfig::cloud_capabilities>("cloud_capabilities"),
      field<&AppConfig::cloud_catalog>("cloud_catalog"),
  });
  return table;
}

AppConfig default_app_config() { return AppConfig{}; }
EagleConfig default_eagle_config() { return EagleConfig{}; }

ApiCredential& credential_of(AppConfig& config, std::string_view kind) {
  if (kind == kBrainKind) return config.brain;
  if (kind == kVisionKind) return config.vision;
  // Any kind other than brain or vision ends up here, an unknown one included.
  return config.gen;
}

const ApiCredential& credential_of(const AppConfig& config, std::string_view kind) {
  // The cast is only there to reuse the lookup above, which writes nothing; the result is const
  // again on return.
  return credential_of(const_cast<AppConfig&>(config), kind);
}

fs::path config_file_path() { return resolve_data_dir() / "config.json"; }

NamedMutex& config_lock() {
  static NamedMutex lock("配置写入锁不可用");
  return lock;
}

namespace {

std::optional<std::string> read_config_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  // The cause of a failed read is dropped, because callers only need to know whether to try the
  // next candidate.
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

// The lenient mapping: parsed to a value first, so a repeated key keeps its
// later occurrence.
std::optional<AppConfig> parse_app_config_lenient(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto value = json::parse_bytes(bytes);
  if (!value.ok()) return std::nullopt;
  auto config = json::read_value<AppConfig>(std::move(value).value());
  if (!config.ok()) return std::nullopt;
  return std::move(config).value();
}

// Works on its own copy, so the loader can write blank keys to the file and still return the keys
// it has loaded.
AppConfig with_blank_keys(AppConfig config) {
  for (std::string_view kind : kServiceKinds) credential_of(config, kind).api_key.clear();
  return config;
}

}  // namespace

std::optional<AppConfig> parse_app_config_strict(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto config = json::read_bytes<AppConfig>(bytes);
  if (!config.ok()) return std::nullopt;
  return std::move(config).value();
}

Result<AppConfig> JsonCodec<AppConfig>::parse(std::string_view bytes) {
  auto config = parse_app_config_strict(bytes);
  if (!config) return make_error("配置文件损坏");
  return std::move(*config);
}

ReadAppConfig read_app_config(const fs::path& path) {
  ReadAppConfig out;
  for (const fs::path& candidate : json_backup_paths(path)) {
    if (!exists_following_links(candidate)) continue;
    // Set before the read, so a damaged or unreadable file still counts as present and the loader
    // does not write the defaults over it.
    out.any_candidate_exists = true;
    auto bytes = read_config_file(candidate);
    if (!bytes) continue;
    if (auto config = parse_app_config_lenient(*bytes)) {
      out.config = std::move(*config);
      return out;
    }
  }
  out.config = default_app_config();
  return out;
}

std::optional<AppConfig> read_app_config_strict(const fs::path& path) {
  auto bytes = read_config_file(path);
  if (!bytes) return std::nullopt;
  return parse_app_config_strict(*bytes);
}

std::optional<AppConfig> read_app_config_candidates(const fs::path& path) {
  // Unlike read_app_config, this never falls back to the defaults, so the caller can tell that no
  // candidate was sound.
  for (const fs::path& candidate : json_backup_paths(path))
    if (auto config = read_app_config_strict(candidate)) return config;
  return std::nullopt;
}

std::string stored_secret_or(SecretStore& store, std::string_view kind, std::string_view fallback) {
  auto stored = read_stored_secret(store, kind);
  // The outer layer says whether the store could be read, the inner one whether the entry exists.
  if (stored.ok() && stored->has_value()) return **stored;
  return std::string(fallback);
}

AppConfig load_app_config_reporting(SecretStore& store, const fs::path& path,
                                    std::optional<std::string>& credential_error) {
  ReadAppConfig read = read_app_config(path);
  for (std::string_view kind : kServiceKinds) {
    ApiCredential& credential = credential_of(read.config, kind);
    auto stored = read_stored_secret(store, kind);
    if (!stored.ok()) {
      credential_error = "读取 " + std::string(kind) + " 凭据失败：" + stored.message();
      // One failed kind does not stop the others; its key stays as the file had it.
      continue;
    }
    // A missing entry also leaves the file's key in place, so a key written into config.json by
    // hand is used, and the next save moves it into the store.
    if (stored->has_value()) credential.api_key = std::move(**stored);
  }
  // First start: leave a file with the defaults (keys blank) behind.
  if (!read.any_candidate_exists) (void)write_app_config(path, with_blank_keys(read.config));
  return std::move(read.config);
}

AppConfig load_app_config_from(SecretStore& store, const fs::path& path) {
  std::optional<std::string> ignored;
  return load_app_config_reporting(store, path, ignored);
}

AppConfig load_app_config(SecretStore& store) {
  fs::path path = config_file_path();
  // Even a load for reading needs the lock, since it writes config.json when no candidate exists.
  NamedMutex::Guard guard = config_lock().lock_even_if_broken();
  return load_app_config_from(store, path);
}

Status write_app_config(const fs::path& path, const AppConfig& config) {
  // A file with a repeated known key loads leniently but fails the strict check, so it is replaced
  // without becoming the backup.
  return atomic_write_json(path, config);
}

Status rollback_stored_secrets(SecretStore& store, const std::vector<WrittenSecret>& written) {
  // save_app_config records a kind at most once, so undoing in write order ends in the same state
  // as reverse order would.
  for (const WrittenSecret& record : written) {
    if (record.previous) {
      Status restored = write_stored_secret(store, record.kind, *record.previous);
      // Returning here leaves the later records with their new secrets still in the store.
      if (!restored.ok()) return make_error("恢复 " + record.kind + " 旧凭据失败：" + restored.message());
    } else {
      Status removed = delete_stored_secret(store, record.kind);
      if (!removed.ok()) return make_error("删除 " + record.kind + " 已写入凭据失败：" + removed.message());
    }
  }
  return ok_status();
}

std::string rollback_with_message(SecretStore& store, const std::vector<WrittenSecret>& written,
                                  const std::string& cause, std::string_view done, std::string_view after_failure) {
  Status rollback = rollback_stored_secrets(store, written);
  if (rollback.ok()) return cause + std::string(done);
  return cause + "；且回滚已写入凭据失败：" + rollback.message() + "（事务失败且回滚失败）" + std::string(after_failure);
}

Status save_app_config(SecretStore& store, const fs::path& path, const AppConfig& config) {
  // The keys are cleared in this copy, so the caller's record keeps them.
  AppConfig copy = config;
  std::vector<WrittenSecret> written;
  for (std::string_view kind_view : kServiceKinds) {
    ApiCredential& credential = credential_of(copy, kind_view);
    // An empty key leaves the stored entry untouched, so clearing a key in the settings does not
    // delete its secret.
    if (credential.api_key.empty()) continue;
    std::string kind(kind_view);
    // The old secret must be read before it is overwritten, as rollback has no other source for
    // it.
    auto previous = read_stored_secret(store, kind);
    if (!previous.ok())
      return make_error(rollback_with_message(store, written, "读取 " + kind + " 旧凭据失败：" + previous.message(),
                                              "；已中止保存并回滚此前已写入的凭据，未执行任何新的 set/delete"));
    Status stored = write_stored_secret(store, kind, credential.api_key);
    if (!stored.ok())
      return make_error(rollback_with_message(store, written, "凭据安全存储失败（" + kind + "）：" + stored.message(), ""));
    credential.api_key.clear();
    // Recorded only after the store write succeeded. If brain is stored and vision then fails,
    // `written` holds brain alone: brain is restored, gen is never reached and the file is not
    // written.
    written.push_back(WrittenSecret{kind, std::move(previous).value()});
  }
  // The file comes last, while the old secrets are still at hand to undo the store writes if it
  // fails.
  Status saved = write_app_config(path, copy);
  if (!saved.ok())
    return make_error(
        rollback_with_message(store, written, "写入本地配置失败：" + saved.message(), "；已回滚本次写入的凭据"));
  return ok_status();
}

}  // namespace lumidra::config
