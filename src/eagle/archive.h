#pragma once
// Archiving result files into Eagle: one request per file, strictly in order,
// each with its own outcome. "failed" means the file certainly did not get
// in; "unknown" that the request may have reached Eagle.

#include <string>
#include <vector>

#include "common/result.h"
#include "config/app_config.h"
#include "eagle/transport.h"
#include "lib/async.h"
#include "workspace/records.h"

namespace lumidra::eagle {

// The body of one "/api/item/addFromPath" request (keys in alphabetical order).
std::string archive_request_body(const std::string& path, std::size_t position, const std::string& project_name,
                                 const std::string& standard_name, const std::string& folder_id);

// The status a failed request earns.
workspace::DeliveryStatus classify_failure(const EagleFailure& failure);

// The transport and the arguments must outlive the wait: co_await at once.
lib::Async<Result<std::vector<workspace::EagleFileDelivery>>> archive_to_eagle_async(
    EagleTransport& http, const config::EagleConfig& config, const std::vector<std::string>& paths,
    const std::string& project_name, const std::string& standard_name);
// The same, driven on the calling thread.
Result<std::vector<workspace::EagleFileDelivery>> archive_to_eagle(EagleTransport& http,
                                                                   const config::EagleConfig& config,
                                                                   const std::vector<std::string>& paths,
                                                                   const std::string& project_name,
                                                                   const std::string& standard_name);

}  // namespace lumidra::eagle
