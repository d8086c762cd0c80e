#pragma once
// The Eagle connection: the address rule (only this machine, plain HTTP), the
// probe, the archive folder "Lumidra" found depth first or created, the reply
// envelope, and the status record the interface shows.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/app_config.h"
#include "eagle/transport.h"
#include "json/record.h"
#include "json/value.h"
#include "lib/async.h"

namespace lumidra::eagle {

inline constexpr std::string_view kArchiveFolderName = "Lumidra";

struct EagleStatus {
  bool connected = false;
  std::string version;
  std::string message;
  std::string folder_id;
  std::string folder_name;
  friend bool operator==(const EagleStatus&, const EagleStatus&) = default;
};
const json::Table<EagleStatus>& json_table(const EagleStatus*);
std::string eagle_status_json(const EagleStatus& status);

struct EagleResponse {
  std::string status;
  json::Value data;
  std::string message;
};
const json::Table<EagleResponse>& json_table(const EagleResponse*);

// The normalised address (trimmed, trailing "/" removed), or the rule's message.
Result<std::string> validate_eagle_base_url(std::string_view address);

// The envelope of a reply body; the error is the parser's description.
Result<EagleResponse> read_eagle_response(std::string_view body);

// The id of the first folder named "Lumidra" with a text id, parents before
// their children.
std::optional<std::string> find_eagle_folder(const json::Value& entries);

// The transport and the arguments must outlive the wait: co_await at once.
// The plain forms drive the same on the calling thread.
lib::Async<EagleStatus> probe_eagle_async(EagleTransport& http, const config::EagleConfig& config);
EagleStatus probe_eagle(EagleTransport& http, const config::EagleConfig& config);

// A connection from the probe on: the folder found or created. The
// settings are not stored here; the reply carries the folder id.
lib::Async<Result<EagleStatus>> connect_to_eagle_async(EagleTransport& http, std::string_view base_url,
                                                       const config::EagleConfig& stored);
Result<EagleStatus> connect_to_eagle(EagleTransport& http, std::string_view base_url,
                                     const config::EagleConfig& stored);

// autoArchive to store after a connection: true unless the caller asked
// false, in which case the stored value stays.
bool auto_archive_after_connect(std::optional<bool> enable, bool stored);

}  // namespace lumidra::eagle
