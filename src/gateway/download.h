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
#include "lib/task_runtime.h"

namespace lumidra::gateway {

// The checked socket addresses of the URL's host, or the refusal message. The
// name lookup runs on the blocking pool; the coroutine waits for it (at most
// 5 s) without a thread.
lib::Async<Result<std::vector<SocketAddress>>> check_download_url_async(Url url, NetworkEnvironment env);
Result<std::vector<SocketAddress>> check_download_url(const Url& url, const NetworkEnvironment& env);

// parse_https_url, check_download_url, then a pinned client without proxy;
// "创建安全下载连接失败。" when it cannot be built. Then, for instance:
//   LUMIDRA_CO_TRY(HttpClient client, co_await secure_download_client_async(url, 120, env));
//   Request get = make_request("GET", url);
//   get.body_policy = [&](const ResponseHead&) { return BodyPlan::stream(write_piece); };
//   SendResult r = co_await client.send_async(get);
lib::Async<Result<HttpClient>> secure_download_client_async(std::string url, std::uint64_t timeout_s,
                                                            NetworkEnvironment env);
Result<HttpClient> secure_download_client(std::string_view url, std::uint64_t timeout_s,
                                          const NetworkEnvironment& env);

}  // namespace lumidra::gateway
