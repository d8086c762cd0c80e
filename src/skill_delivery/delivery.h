#pragma once
// Delivering a skill run's artifacts (images, videos, texts, Word documents)
// into a versioned delivery folder. Whole-request faults end the call before
// anything is written; each item is otherwise prepared, checked and written
// on its own, never replacing a different existing file, so a repeated
// request completes what failed and leaves the rest alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "json/record.h"
#include "lib/command_table.h"
#include "skill_delivery/file_names.h"

namespace lumidra::skill_delivery {

struct DeliveryItem {
  std::string id, name, kind;
  std::optional<std::string> text, local_path, format, folder;
};

struct DeliveryRequest {
  std::string target_dir, run_id;
  std::uint32_t version = 0;
  std::vector<DeliveryItem> items;
  std::optional<std::string> label;
};

const json::Table<DeliveryItem>& json_table(const DeliveryItem*);
const json::Table<DeliveryRequest>& json_table(const DeliveryRequest*);

// The request argument: exact keys (an unknown key is refused), then the table.
Result<DeliveryRequest> read_delivery_request(json::Value&& value);

struct DeliveryResult {
  std::string directory;
  std::vector<DeliveryItemResult> items;
  bool complete = false;
};
const json::Table<DeliveryItemResult>& json_table(const DeliveryItemResult*);
const json::Table<DeliveryResult>& json_table(const DeliveryResult*);

Result<DeliveryResult> deliver_artifacts(const DeliveryRequest& request,
                                         const std::vector<std::filesystem::path>& managed_roots,
                                         const std::filesystem::path& registry);

void register_commands(lib::CommandTable& table);

}  // namespace lumidra::skill_delivery
