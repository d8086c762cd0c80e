/*
 * Turns an HTTPS download address into a client that can connect only to addresses already
 * checked. check_download_url_async vets the URL's form and its host, by literal IP or by lookup,
 * and secure_download_client_async pins the client to the list it returns.
 */
#include "gateway/download.h"

#include "gateway/host_check.h"
#include "lib/async.h"

namespace lumidra::gateway {

lib::Async<Result<std::vector<SocketAddress>>> check_download_url_async(Url url, NetworkEnvironment env) {
  // Tested again although parse_https_url also demands HTTPS, because this function can be called
  // directly with any parsed Url.
  if (url.scheme != "https" || !url.username.empty() || !url.password.empty())
    co_return make_error("下载地址必须为不含凭据的 HTTPS 地址。");
  auto port = url.port_or_default();
  if (!port) co_return make_error("下载地址端口无效");
  if (!url.host || url.host->kind == UrlHost::Kind::kEmpty) co_return make_error("下载地址缺少主机名");
  std::vector<SocketAddress> addresses;
  const UrlHost& host = *url.host;
  if (host.kind == UrlHost::Kind::kIpv4) {
    addresses.push_back({IpAddress::v4(host.ipv4), *port});
  } else if (host.kind == UrlHost::Kind::kIpv6) {
    addresses.push_back({IpAddress::from_v6(host.ipv6), *port});
  } else {
    std::string lower;
    for (char c : host.name) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    // Refused before the lookup: "invalid" and "a.invalid" match, while "notinvalid" does not, as
    // the dot is part of the suffix.
    if (lower == "invalid" || (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0))
      co_return make_error("下载地址使用保留域名。");
    if (!env.resolver) co_return make_error("下载域名解析失败");
    LookupOutcome outcome = co_await lookup_host_with_timeout_async(env.resolver, host.name, *port);
    if (outcome.kind == LookupOutcome::Kind::kTimeout) co_return make_error("下载域名解析超时");
    if (outcome.kind == LookupOutcome::Kind::kError) co_return make_error("下载域名解析失败");
    addresses = std::move(outcome.addresses);
  }
  if (addresses.empty()) co_return make_error("下载地址指向内网/本机，已阻止。");
  // One blocked address refuses the whole list, so a name that resolves to a public and a private
  // address is not usable through the public one.
  for (const auto& a : addresses)
    if (is_blocked_ip(a.ip)) co_return make_error("下载地址指向内网/本机，已阻止。");
  co_return addresses;
}

Result<std::vector<SocketAddress>> check_download_url(const Url& url, const NetworkEnvironment& env) {
  return lib::run_here(check_download_url_async(url, env));
}

lib::Async<Result<HttpClient>> secure_download_client_async(std::string url, std::uint64_t timeout_s,
                                                            NetworkEnvironment env) {
  LUMIDRA_CO_TRY(Url parsed, parse_https_url(url));
  LUMIDRA_CO_TRY(std::vector<SocketAddress> addresses, co_await check_download_url_async(parsed, env));
  ClientBuilder builder = new_client_builder(timeout_s, env);
  // Pinning ties the host name to the list just checked; a second lookup at connect time could
  // give other addresses. `parsed` was passed to the check by value, so its host is still intact
  // here.
  builder.no_proxy().pin(parsed.host->bare(), std::move(addresses));
  auto client = builder.build();
  if (!client.ok()) co_return make_error("创建安全下载连接失败。");
  co_return std::move(client).value();
}

Result<HttpClient> secure_download_client(std::string_view url, std::uint64_t timeout_s,
                                          const NetworkEnvironment& env) {
  return lib::run_here(secure_download_client_async(std::string(url), timeout_s, env));
}

}  // namespace lumidra::gateway
