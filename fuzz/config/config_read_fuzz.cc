// The readers of "config.json" and of the gateway's cached records, on
// arbitrary bytes: a refusal or a record, and a record's written form reads
// back as the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/app_config.h"
#include "config/cloud_records.h"
#include "json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = lumidra::config;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto parsed = config::parse_app_config_strict(bytes)) {
    auto again = config::parse_app_config_strict(lumidra::json::write(*parsed));
    if (!again || !(*again == *parsed)) __builtin_trap();
  }
  if (auto catalog = config::read_cloud_catalog(bytes); catalog.ok()) {
    auto again = config::read_cloud_catalog(lumidra::json::write(*catalog));
    if (!again.ok() || !(*again == *catalog)) __builtin_trap();
  }
  (void)config::read_cloud_capabilities(bytes);
  return 0;
}
