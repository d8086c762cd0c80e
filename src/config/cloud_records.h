#pragma once
// The gateway's records cached in "config.json": the service capabilities
// (seven switches) and the model catalogue. The shell only reads, stores and
// forwards them. Readers accept the camelCase keys and, where listed, a
// snake_case spelling (both in one object fail as a duplicate); writers always
// use camelCase, compact, in table order. Any record may also be given as an
// array of its fields in table order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/record.h"
#include "json/value.h"

namespace lumidra::config {

struct CloudCapabilities {
  bool model3d = false;
  bool brain_prompt = false;
  bool vision_describe = false;
  bool image_generate = false;
  bool standards_assistant = false;
  bool multimodal_prompt_author = false;
  bool dynamic_video_billing = false;

  friend bool operator==(const CloudCapabilities&, const CloudCapabilities&) = default;
};
const json::Table<CloudCapabilities>& json_table(const CloudCapabilities*);

struct CatalogMaintenance {
  bool enabled = false;
  std::string message;
  friend bool operator==(const CatalogMaintenance&, const CatalogMaintenance&) = default;
};
const json::Table<CatalogMaintenance>& json_table(const CatalogMaintenance*);

// Five of the six flags also read a snake_case key; dynamicVideoBilling has none.
struct CatalogFlags {
  bool brain_prompt = false;
  bool vision_describe = false;
  bool image_generate = false;
  bool standards_assistant = false;
  bool multimodal_prompt_author = false;
  bool dynamic_video_billing = false;
  friend bool operator==(const CatalogFlags&, const CatalogFlags&) = default;
};
const json::Table<CatalogFlags>& json_table(const CatalogFlags*);

struct CatalogCapabilities {
  std::vector<std::string> aspect_ratios;
  std::vector<std::string> resolutions;
  std::vector<std::int32_t> durations_seconds;
  std::vector<std::string> generation_modes;
  std::optional<std::vector<std::string>> supported_methods;  // not written when none
  bool supports_text_to_video = false;
  bool supports_image_references = false;
  bool supports_video_references = false;
  bool supports_audio_references = false;
  bool supports_generate_audio = false;
  bool supports_upscale = false;
  std::optional<std::uint64_t> max_image_references;  // not written when none
  std::optional<std::uint64_t> max_video_references;
  std::optional<std::uint64_t> max_audio_references;
  friend bool operator==(const CatalogCapabilities&, const CatalogCapabilities&) = default;
};
const json::Table<CatalogCapabilities>& json_table(const CatalogCapabilities*);

struct CatalogPrice {
  std::string quality;                 // required
  std::int64_t credits = 0;            // required
  std::int64_t estimated_credits = 0;  // also "estimated_credits"
  friend bool operator==(const CatalogPrice&, const CatalogPrice&) = default;
};
const json::Table<CatalogPrice>& json_table(const CatalogPrice*);

struct CatalogModel {
  std::string id;    // required
  std::string name;  // required
  std::string short_name;
  std::string description;
  std::string badge;
  std::string purpose;
  std::string adapter;
  std::string media_type;
  std::optional<std::string> billing_mode;  // not written when none
  CatalogCapabilities capabilities;
  std::vector<std::string> aspects;
  std::vector<std::string> image_sizes;
  std::vector<CatalogPrice> prices;
  std::string status;
  friend bool operator==(const CatalogModel&, const CatalogModel&) = default;
};
const json::Table<CatalogModel>& json_table(const CatalogModel*);

struct CloudCatalog {
  CatalogMaintenance maintenance;
  CatalogFlags flags;
  std::vector<CatalogModel> models;
  friend bool operator==(const CloudCatalog&, const CloudCatalog&) = default;
};
const json::Table<CloudCatalog>& json_table(const CloudCatalog*);

// The gateway's reply or a cached copy, from JSON bytes (a repeated key fails)
// or a parsed value. The catalogue itself is required: null fails. Error
// texts are the reader's own; no caller shows them to the user.
Result<CloudCatalog> read_cloud_catalog(std::string_view bytes);
Result<CloudCatalog> read_cloud_catalog_value(const json::Value& value);
// Appends the compact form.
void write_cloud_catalog(std::string& out, const CloudCatalog& catalog);
// Records are plain values: a copy is deep.
inline CloudCatalog clone_cloud_catalog(const CloudCatalog& catalog) { return catalog; }

Result<CloudCapabilities> read_cloud_capabilities(std::string_view bytes);
Result<CloudCapabilities> read_cloud_capabilities_value(const json::Value& value);
// The seven-key compact object.
std::string write_cloud_capabilities(const CloudCapabilities& capabilities);

}  // namespace lumidra::config
