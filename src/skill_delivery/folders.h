#pragma once
// Delivery folders: named per run and version (and label), bound to one run,
// version and list of contents by the hidden ".lumidra-manifest.json" before
// any artifact is written, and recorded in "skill-delivery-directories.json"
// so that only registered folders are opened. On Linux the leading dot hides
// the manifest and its backup; there is no attribute to set.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "json/value.h"
#include "skill_delivery/file_names.h"

namespace lumidra::skill_delivery {

inline constexpr std::string_view kManifestName = ".lumidra-manifest.json";
inline constexpr std::uint64_t kMaxDeliveryJsonBytes = 2'097'152;
inline constexpr std::size_t kMaxRegisteredDirectories = 10'000;

// resolve_data_dir()/"skill-delivery-directories.json".
std::filesystem::path skill_delivery_directories_path();

// The bounded read of a manifest or the registry: any JSON value, or
//   ensure_safe_path's message, the system's text (missing, unreadable),
//   "交付清单超过大小上限。", "交付清单损坏，原文件已保留。"
Result<json::Value> read_delivery_json(const std::filesystem::path& path);

// ensure_safe_path on the target and its backup, then the atomic JSON write.
Status write_delivery_json(const std::filesystem::path& path, const json::Value& value);

// "{run}-v{n}", or "{label} v{n}", or "{label} {run8} v{n}" when a folder of
// the labelled name belongs to something else.
Result<std::filesystem::path> choose_delivery_folder(const std::filesystem::path& target,
                                                     const std::optional<std::string>& label,
                                                     const std::string& run_id, std::uint32_t version);

// Confirms the folder's manifest is this run, version and binding, or writes
// the first manifest when there is none.
Status bind_delivery_manifest(const std::filesystem::path& folder, const std::string& run_id,
                              std::uint32_t version, const json::Value& binding);

Status write_delivery_manifest(const std::filesystem::path& folder, const std::string& run_id,
                               std::uint32_t version, const json::Value& binding,
                               const std::vector<DeliveryItemResult>& items, bool complete);

// Adds the folder's path text to the registry (once) and returns it.
Result<std::string> register_delivery_directory(const std::filesystem::path& registry,
                                                const std::filesystem::path& folder);

}  // namespace lumidra::skill_delivery
