// Secret Service binding. libsecret's plain lookup reports "no such item" as
// NULL without an error, and an item in a locked collection looks the same,
// so entries are searched for with their lock state before anything is
// reported.

// The search that tells locked from unlocked entries is in the part of the
// API libsecret marks as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "config/secret_store.h"

namespace lumidra::config {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Matches entries by service and account only, so items made with
// `secret-tool store service lumidra account …` are found too.
const SecretSchema& credential_schema() {
  static const SecretSchema schema = {
      "com.lumidra.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return schema;
}

std::string error_text(const ErrorPtr& error) {
  if (!error || error->message == nullptr || *error->message == '\0') return "未知错误";
  return error->message;
}

Result<ServicePtr> open_service() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (service == nullptr) return make_error("无法访问系统凭据管理器：" + error_text(error));
  return ServicePtr(service);
}

HashPtr attributes_for(const std::string& account) {
  return HashPtr(secret_attributes_build(&credential_schema(), "service", std::string(kSecretService).c_str(),
                                         "account", account.c_str(), nullptr));
}

struct PathsFree {
  void operator()(gchar** paths) const { g_strfreev(paths); }
};
using PathsPtr = std::unique_ptr<gchar*, PathsFree>;

bool any(const PathsPtr& paths) { return paths && paths.get()[0] != nullptr; }

// One lookup: the entry's bytes, absent, or the store's own error text. The
// search answers which matching entries are unlocked and which locked (none
// is unlocked by it): only an entry that exists and is locked is a failure;
// one that does not exist is absent, locked keyring or not.
Result<std::optional<std::string>> lookup(SecretService* service, const std::string& account) {
  HashPtr attributes = attributes_for(account);
  GError* raw = nullptr;
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  secret_service_search_for_dbus_paths_sync(service, &credential_schema(), attributes.get(), nullptr, &unlocked_raw,
                                            &locked_raw, &raw);
  PathsPtr unlocked(unlocked_raw), locked(locked_raw);
  ErrorPtr error(raw);
  if (error) return make_error(error_text(error));
  if (any(unlocked)) {
    ValuePtr value(secret_service_lookup_sync(service, &credential_schema(), attributes.get(), nullptr, &raw));
    error.reset(raw);
    if (error) return make_error(error_text(error));
    if (value) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      return std::optional<std::string>(std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0));
    }
  }
  if (any(locked)) return make_error("系统密钥环已锁定");
  return std::optional<std::string>();
}

}  // namespace

void LibsecretStore::connect_ahead() { (void)open_service(); }

Result<std::optional<std::string>> LibsecretStore::read(std::string_view account) {
  LUMIDRA_TRY(ServicePtr service, open_service());
  auto found = lookup(service.get(), std::string(account));
  if (!found.ok()) return make_error("读取系统凭据失败：" + found.message());
  return found;
}

Status LibsecretStore::write(std::string_view account_view, std::string_view secret) {
  LUMIDRA_TRY(ServicePtr service, open_service());
  std::string account(account_view);
  HashPtr attributes = attributes_for(account);
  std::string label = account + "." + std::string(kSecretService);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  gboolean stored = secret_service_store_sync(service.get(), &credential_schema(), attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (!stored || error) return make_error("写入系统凭据失败：" + error_text(error));
  return ok_status();
}

Status LibsecretStore::remove(std::string_view account_view) {
  LUMIDRA_TRY(ServicePtr service, open_service());
  std::string account(account_view);
  // Clearing a missing item reports success-less FALSE without an error;
  // look first so a missing entry and a failure stay distinguishable.
  auto found = lookup(service.get(), account);
  if (!found.ok()) return make_error("删除系统凭据失败：" + found.message());
  if (!found->has_value()) return make_error("删除系统凭据失败：未找到凭据");
  HashPtr attributes = attributes_for(account);
  GError* raw = nullptr;
  gboolean cleared = secret_service_clear_sync(service.get(), &credential_schema(), attributes.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return make_error("删除系统凭据失败：" + error_text(error));
  if (!cleared) return make_error("删除系统凭据失败：未找到凭据");
  return ok_status();
}

}  // namespace lumidra::config
