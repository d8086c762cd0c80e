/*
 * Maps the gateway's JSON records to structs and back. One json_table overload for each record
 * ties keys to members, and the readers and writers at the end hand those records to the json
 * library. The tables nest as the structs do: a catalogue leads to maintenance, flags and models,
 * and a model to its capabilities and prices. Each table is built at its first use and kept until
 * the program ends.
 */
#include "config/cloud_records.h"

namespace lumidra::config {

using json::field;

// The pointer is unnamed and never read: its type alone selects the overload, so a null pointer
// does.
const json::Table<CloudCapabilities>& json_table(const CloudCapabilities*) {
  using C = CloudCapabilities;
  // A function-local static is initialised once, even when several threads make the first call
  // together. Field order is part of the format: it sets the order of the written keys and the
  // position of each value in the array form, so a field inserted in the middle shifts the meaning
  // of every later array element.
  static const json::Table<C> table("CloudCapabilities", {
      field<&C::model3d>("model3d"),
      field<&C::brain_prompt>("brainPrompt").alias("brain_prompt"),
      field<&C::vision_describe>("visionDescribe").alias("vision_describe"),
      field<&C::image_generate>("imageGenerate").alias("image_generate"),
      field<&C::standards_assistant>("standardsAssistant").alias("standards_assistant"),
      field<&C::multimodal_prompt_author>("multimodalPromptAuthor").alias("multimodal_prompt_author"),
      field<&C::dynamic_video_billing>("dynamicVideoBilling").alias("dynamic_video_billing"),
  });
  return table;
}

const json::Table<CatalogMaintenance>& json_table(const CatalogMaintenance*) {
  using M = CatalogMaintenance;
  static const json::Table<M> table("CatalogMaintenance", {
      field<&M::enabled>("enabled"),
      field<&M::message>("message"),
  });
  return table;
}

const json::Table<CatalogFlags>& json_table(const CatalogFlags*) {
  using F = CatalogFlags;
  static const json::Table<F> table("CatalogFlags", {
      field<&F::brain_prompt>("brainPrompt").alias("brain_prompt"),
      field<&F::vision_describe>("visionDescribe").alias("vision_describe"),
      field<&F::image_generate>("imageGenerate").alias("image_generate"),
      field<&F::standards_assistant>("standardsAssistant").alias("standards_assistant"),
      field<&F::multimodal_prompt_author>("multimodalPromptAuthor").alias("multimodal_prompt_author"),
      field<&F::dynamic_video_billing>("dynamicVideoBilling"),
  });
  return table;
}

const json::Table<CatalogCapabilities>& json_table(const CatalogCapabilities*) {
  using C = CatalogCapabilities;
  // The omit_absent fields are the optional ones, where none differs from an empty or zero value:
  // a max_image_references of 0 is written as 0, while none leaves the key out. The plain lists
  // and switches are written even when empty or false.
  static const json::Table<C> table("CatalogCapabilities", {
      field<&C::aspect_ratios>("aspectRatios"),
      field<&C::resolutions>("resolutions"),
      field<&C::durations_seconds>("durationsSeconds"),
      field<&C::generation_modes>("generationModes"),
      field<&C::supported_methods>("supportedMethods").omit_absent(),
      field<&C::supports_text_to_video>("supportsTextToVideo"),
      field<&C::supports_image_references>("supportsImageReferences"),
      field<&C::supports_video_references>("supportsVideoReferences"),
      field<&C::supports_audio_references>("supportsAudioReferences"),
      field<&C::supports_generate_audio>("supportsGenerateAudio"),
      field<&C::supports_upscale>("supportsUpscale"),
      field<&C::max_image_references>("maxImageReferences").omit_absent(),
      field<&C::max_video_references>("maxVideoReferences").omit_absent(),
      field<&C::max_audio_references>("maxAudioReferences").omit_absent(),
  });
  return table;
}

const json::Table<CatalogPrice>& json_table(const CatalogPrice*) {
  using P = CatalogPrice;
  // With both required fields given, as in {"quality":"hd","credits":5}, estimated_credits keeps
  // its default, and the record is written back as
  // {"quality":"hd","credits":5,"estimatedCredits":0}. A price without credits is refused instead
  // of being read as 0.
  static const json::Table<P> table("CatalogPrice", {
      field<&P::quality>("quality").required(),
      field<&P::credits>("credits").required(),
      field<&P::estimated_credits>("estimatedCredits").alias("estimated_credits"),
  });
  return table;
}

const json::Table<CatalogModel>& json_table(const CatalogModel*) {
  using M = CatalogModel;
  // Only id and name must be present; a model lacking the other keys keeps the struct's defaults,
  // such as blank texts and empty lists.
  static const json::Table<M> table("CatalogModel", {
      field<&M::id>("id").required(),
      field<&M::name>("name").required(),
      field<&M::short_name>("shortName"),
      field<&M::description>("description"),
      field<&M::badge>("badge"),
      field<&M::purpose>("purpose"),
      field<&M::adapter>("adapter"),
      field<&M::media_type>("mediaType"),
      field<&M::billing_mode>("billingMode").omit_absent(),
      field<&M::capabilities>("capabilities"),
      field<&M::aspects>("aspects"),
      field<&M::image_sizes>("imageSizes"),
      field<&M::prices>("prices"),
      field<&M::status>("status"),
  });
  return table;
}

const json::Table<CloudCatalog>& json_table(const CloudCatalog*) {
  using C = CloudCatalog;
  static const json::Table<C> table("CloudCatalog", {
      field<&C::maintenance>("maintenance"),
      field<&C::flags>("flags"),
      field<&C::models>("models"),
  });
  return table;
}

Result<CloudCatalog> read_cloud_catalog(std::string_view bytes) { return json::read_bytes<CloudCatalog>(bytes); }
Result<CloudCatalog> read_cloud_catalog_value(const json::Value& value) { return json::read_value<CloudCatalog>(value); }
// What `out` already holds stays in front, so a caller can build a larger document around the
// catalogue.
void write_cloud_catalog(std::string& out, const CloudCatalog& catalog) { json::write_to(out, catalog); }

Result<CloudCapabilities> read_cloud_capabilities(std::string_view bytes) {
  return json::read_bytes<CloudCapabilities>(bytes);
}
Result<CloudCapabilities> read_cloud_capabilities_value(const json::Value& value) {
  return json::read_value<CloudCapabilities>(value);
}
// No field is marked omit_absent, so switches that are off appear as false.
std::string write_cloud_capabilities(const CloudCapabilities& capabilities) { return json::write(capabilities); }

}  // namespace lumidra::config
