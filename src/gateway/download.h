#pragma once
// The secure download client: for URLs the program does not fully control
// (task results, the release manifest, installers). The host must be public
// and is resolved once, within 5 s; the client is then pinned to exactly
// those addresses, uses no proxy and follows no redirect.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "gateway/http.h"
#include "gateway/net.h"
#include "gateway/url.h"

namespace lumidra::gateway {

// The checked socket addresses of the URL's host, or the refusal message.
Result<std::vector<SocketAddress>> check_download_url(const Url& url, const NetworkEnvironment& env);

// parse_https_url, check_download_url, then a pinned client without proxy;
// "创建安全下载连接失败。" when it cannot be built.
Result<HttpClient> secure_download_client(std::string_view url, std::uint64_t timeout_s,
                                          const NetworkEnvironment& env);

}  // namespace lumidra::gateway
