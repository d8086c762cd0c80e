/*
 * Decides whether a gateway address may be contacted and prepares the address itself. The URL is
 * parsed and must be HTTPS, then its host is judged by check_host_blocking on a worker, since
 * resolving a name can block. Callers await the verdict before sending a credential.
 */
#include "gateway/host_check.h"

#include "common/whitespace.h"
#include "lib/async.h"

namespace lumidra::gateway {
namespace {

bool ends_with_invalid(const std::string& host) {
  std::string lower;
  for (char c : host) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  if (lower == "invalid") return true;
  constexpr std::string_view kSuffix = ".invalid";
  return lower.size() > kSuffix.size() && lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

// Surrounding whitespace is trimmed before parsing. Callers rely on the host test here: they
// dereference `host` without checking it again.
Result<Url> parse_https_url(std::string_view text) {
  auto parsed = parse_url(trim(text));
  if (!parsed.ok()) return make_error("无法解析地址：" + parsed.message());
  if (parsed->scheme != "https") return make_error("地址必须使用 HTTPS，已阻止以防密钥泄露或内容篡改。");
  if (!parsed->host || parsed->host->kind == UrlHost::Kind::kEmpty) return make_error("地址缺少主机名。");
  return std::move(parsed).value();
}

Status check_host_blocking(const std::string& host, Resolver& resolver) {
  // A literal IP address is judged directly and returns without using the resolver.
  if (auto ip = IpAddress::parse(host)) {
    if (is_blocked_ip(*ip)) return make_error("地址指向内网/本机，已阻止。");
    return ok_status();
  }
  if (ends_with_invalid(host)) return make_error("地址使用保留的 .invalid 域名，已阻止。");
  auto addresses = resolver.resolve(host);
  // A failed lookup counts as a refusal, not as a pass.
  if (!addresses.ok()) return make_error("域名解析失败，已默认拒绝以防 SSRF。");
  for (const auto& ip : addresses.value())
    if (is_blocked_ip(ip)) return make_error("地址解析到内网/本机，已阻止。");
  return ok_status();
}

lib::Async<Status> check_public_https_host_async(std::string url, NetworkEnvironment env) {
  LUMIDRA_CO_TRY(Url parsed, parse_https_url(url));
  if (!env.resolver) co_return make_error("主机安全校验任务异常。");
  // Kept in the coroutine's frame, as is `env`, because the offloaded lambda captures both by
  // reference and runs while this coroutine is suspended.
  const std::string host = parsed.host->bare();
  // A resolver that throws stands for a worker that did not complete.
  auto checked = co_await lib::offload([&] { return check_host_blocking(host, *env.resolver); });
  // This tests only whether the worker finished; the verdict on the host is the inner Status
  // returned below.
  if (!checked.ok()) co_return make_error("主机安全校验任务异常。");
  co_return std::move(*checked.value);
}

Status check_public_https_host(std::string_view url, const NetworkEnvironment& env) {
  return lib::run_here(check_public_https_host_async(std::string(url), env));
}

lib::Async<Status> check_gateway_host_async(std::string backend_url, NetworkEnvironment env) {
  // A blank address means there is nothing to check and gives ok, whereas
  // check_public_https_host_async would go on to parse it.
  if (trim(backend_url).empty()) co_return ok_status();
  auto checked = check_public_https_host_async(std::move(backend_url), std::move(env));
  co_return co_await std::move(checked);
}

Status check_gateway_host(std::string_view backend_url, const NetworkEnvironment& env) {
  return lib::run_here(check_gateway_host_async(std::string(backend_url), env));
}

Status check_gateway_host(const config::AppConfig& config, const NetworkEnvironment& env) {
  return check_gateway_host(config.backend_url, env);
}

config::AppConfig gateway_config(config::SecretStore& store) {
  config::AppConfig config = config::load_app_config(store);
  // Overrides whatever address was saved, in this returned copy only; nothing is written to the
  // file.
  config.backend_url = config::builtin_gateway_url();
  return config;
}

std::string endpoint_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

}  // namespace lumidra::gateway
