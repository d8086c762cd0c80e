#pragma once
// The capabilities, catalogue and balance commands.

#include "common/result.h"
#include "config/app_config.h"
#include "config/cloud_records.h"
#include "gateway/hosted.h"
#include "lib/task_runtime.h"

namespace lumidra::gateway {

// Each as a coroutine (`services` must outlive the wait) and as the same
// work driven on the calling thread.

// GET /v1/capabilities with the configuration from gateway_config; writes nothing.
lib::Async<Result<config::CloudCapabilities>> fetch_capabilities_async(const GatewayServices& services,
                                                                       config::AppConfig config);
Result<config::CloudCapabilities> fetch_capabilities(const GatewayServices& services,
                                                     const config::AppConfig& config);
// fetch_capabilities, then `cloud_capabilities` replaced under the configuration lock.
lib::Async<Result<config::CloudCapabilities>> refresh_capabilities_async(const GatewayServices& services);
Result<config::CloudCapabilities> refresh_capabilities(const GatewayServices& services);
// GET /v1/catalog, then `cloud_catalog` replaced under the configuration lock.
lib::Async<Result<config::CloudCatalog>> refresh_catalog_async(const GatewayServices& services);
Result<config::CloudCatalog> refresh_catalog(const GatewayServices& services);
// GET /v1/balance: the account's credits; nothing is stored.
lib::Async<Result<double>> get_balance_async(const GatewayServices& services);
Result<double> get_balance(const GatewayServices& services);

}  // namespace lumidra::gateway
