#pragma once
// The hosted 3D modelling jobs: submit, look up, end, and list jobs and
// models. The shell keeps no job state; every reply is the gateway's JSON
// value, written again compactly.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "gateway/hosted.h"
#include "json/value.h"
#include "lib/command_table.h"

namespace lumidra::model3d {

inline constexpr std::uint64_t kJobImagesMaxBytes = 8388608;
inline constexpr std::string_view kVersionsHeader = "x-lumidra-model3d-versions";

struct JobSubmission {
  std::string requestId;
  std::string instructions;
  std::vector<std::string> referencePaths;
  std::optional<std::string> modelId;
  std::optional<std::uint8_t> recipeSchemaVersion;
  std::optional<std::uint8_t> pipelineVersion;
  std::optional<bool> useDivuv;
  std::optional<std::string> analysisJobId;
};

// The argument checks of a submission, in their order.
Status check_submission(const JobSubmission& s);
// The job request body, keys in ascending order.
json::Value submission_body(const JobSubmission& s, std::vector<std::string> images);

lib::Async<Result<json::Value>> submit_model3d_job_async(const gateway::GatewayServices& services, JobSubmission s);
lib::Async<Result<json::Value>> get_model3d_job_async(const gateway::GatewayServices& services, std::string id,
                                                      bool by_request);
lib::Async<Result<json::Value>> end_model3d_job_async(const gateway::GatewayServices& services, std::string id);
lib::Async<Result<json::Value>> list_model3d_models_async(const gateway::GatewayServices& services);
lib::Async<Result<json::Value>> list_model3d_jobs_async(const gateway::GatewayServices& services,
                                                        std::uint32_t offset);

void register_job_commands(lib::CommandTable& table, gateway::GatewayServices services);

}  // namespace lumidra::model3d
