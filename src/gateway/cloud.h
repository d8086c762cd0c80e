#pragma once
// The capabilities, catalogue and balance commands.

#include "common/result.h"
#include "config/app_config.h"
#include "config/cloud_records.h"
#include "gateway/hosted.h"

namespace lumidra::gateway {

// GET /v1/capabilities with the configuration from gateway_config; writes nothing.
Result<config::CloudCapabilities> fetch_capabilities(const GatewayServices& services,
                                                     const config::AppConfig& config);
// fetch_capabilities, then `cloud_capabilities` replaced under the configuration lock.
Result<config::CloudCapabilities> refresh_capabilities(const GatewayServices& services);
// GET /v1/catalog, then `cloud_catalog` replaced under the configuration lock.
Result<config::CloudCatalog> refresh_catalog(const GatewayServices& services);
// GET /v1/balance: the account's credits; nothing is stored.
Result<double> get_balance(const GatewayServices& services);

}  // namespace lumidra::gateway
