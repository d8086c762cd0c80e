#pragma once
// The configuration view `get_app_config`: what the interface may show of the
// settings, and nothing secret. On the way it moves plain service keys found
// in "config.json" into the credential store (with rollback), then removes
// the brain / vision / gen keys from both the store and the file (this
// edition keeps no user service keys), and loads the settings as every other
// operation does. It never fails: problems come back in `migration_warning`
// and `credential_error`.

#include <optional>
#include <string>

#include "config/app_config.h"
#include "config/cloud_records.h"
#include "config/secret_store.h"
#include "json/record.h"

namespace lumidra::config {

struct AppConfigView {
  ApiCredential brain;  // all blank
  ApiCredential vision;  // all blank
  ApiCredential gen;     // only the model
  std::string output_dir;
  bool configured = false;
  bool brain_configured = false;
  bool vision_configured = false;
  bool gen_configured = false;
  EagleConfig eagle;
  std::string backend_url;
  std::optional<CloudCapabilities> cloud_capabilities;
  std::optional<CloudCatalog> cloud_catalog;
  std::optional<std::string> migration_warning;
  std::optional<std::string> credential_error;
  std::string edition = "user";
};
const json::Table<AppConfigView>& json_table(const AppConfigView*);

// The command body: runs on the main thread, under the configuration lock
// (taken even when it is broken) for its three steps.
AppConfigView get_app_config(SecretStore& store);

}  // namespace lumidra::config
