#include "gateway/download.h"

#include "gateway/host_check.h"

namespace lumidra::gateway {

Result<std::vector<SocketAddress>> check_download_url(const Url& url, const NetworkEnvironment& env) {
  if (url.scheme != "https" || !url.username.empty() || !url.password.empty())
    return make_error("下载地址必须为不含凭据的 HTTPS 地址。");
  auto port = url.port_or_default();
  if (!port) return make_error("下载地址端口无效");
  if (!url.host || url.host->kind == UrlHost::Kind::kEmpty) return make_error("下载地址缺少主机名");
  std::vector<SocketAddress> addresses;
  const UrlHost& host = *url.host;
  if (host.kind == UrlHost::Kind::kIpv4) {
    addresses.push_back({IpAddress::v4(host.ipv4), *port});
  } else if (host.kind == UrlHost::Kind::kIpv6) {
    addresses.push_back({IpAddress::from_v6(host.ipv6), *port});
  } else {
    std::string lower;
    for (char c : host.name) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    if (lower == "invalid" || (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0))
      return make_error("下载地址使用保留域名。");
    if (!env.resolver) return make_error("下载域名解析失败");
    LookupOutcome outcome = lookup_host_with_timeout(env.resolver, host.name, *port);
    if (outcome.kind == LookupOutcome::Kind::kTimeout) return make_error("下载域名解析超时");
    if (outcome.kind == LookupOutcome::Kind::kError) return make_error("下载域名解析失败");
    addresses = std::move(outcome.addresses);
  }
  if (addresses.empty()) return make_error("下载地址指向内网/本机，已阻止。");
  for (const auto& a : addresses)
    if (is_blocked_ip(a.ip)) return make_error("下载地址指向内网/本机，已阻止。");
  return addresses;
}

Result<HttpClient> secure_download_client(std::string_view url, std::uint64_t timeout_s,
                                          const NetworkEnvironment& env) {
  LUMIDRA_TRY(Url parsed, parse_https_url(url));
  LUMIDRA_TRY(std::vector<SocketAddress> addresses, check_download_url(parsed, env));
  ClientBuilder builder = new_client_builder(timeout_s, env);
  builder.no_proxy().pin(parsed.host->bare(), std::move(addresses));
  auto client = builder.build();
  if (!client.ok()) return make_error("创建安全下载连接失败。");
  return client;
}

}  // namespace lumidra::gateway
