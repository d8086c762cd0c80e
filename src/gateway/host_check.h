#pragma once
// The gateway base address and the host-safety check that runs before any
// gateway request leaves the machine.

#include <string>
#include <string_view>

#include "common/result.h"
#include "config/app_config.h"
#include "config/secret_store.h"
#include "gateway/net.h"
#include "gateway/url.h"
#include "lib/task_runtime.h"

namespace lumidra::gateway {

// Trims, parses under the URL Standard and requires https with a host.
Result<Url> parse_https_url(std::string_view text);

// Judges a host (name or IP text, no brackets); resolves names through
// `resolver`. Blocks: call it from a blocking worker.
Status check_host_blocking(const std::string& host, Resolver& resolver);

// parse_https_url, then check_host_blocking on the canonical host, on the
// blocking pool; a check that does not complete there (it threw, or the
// runtime stopped) gives "主机安全校验任务异常。".
lib::Async<Status> check_public_https_host_async(std::string url, NetworkEnvironment env);
Status check_public_https_host(std::string_view url, const NetworkEnvironment& env);

// A blank base address passes without a check; otherwise check_public_https_host.
lib::Async<Status> check_gateway_host_async(std::string backend_url, NetworkEnvironment env);
Status check_gateway_host(std::string_view backend_url, const NetworkEnvironment& env);
Status check_gateway_host(const config::AppConfig& config, const NetworkEnvironment& env);

// The configuration every gateway command works with: "config.json" as loaded,
// with `backend_url` always the built-in gateway base address.
config::AppConfig gateway_config(config::SecretStore& store);

// The base address with every trailing "/" removed, followed by `path`.
std::string endpoint_url(std::string_view base, std::string_view path);

}  // namespace lumidra::gateway
