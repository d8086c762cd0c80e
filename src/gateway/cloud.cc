/*
 * Each public request settles the stored credential and the host check, sends one GET through
 * hosted_get_body and decodes the body into a typed result. The two refresh functions then hand
 * that result to store_in_config, while the balance is only returned. The configuration read
 * before the request supplies the address alone; the one written back is loaded again after the
 * reply, so a slow request cannot overwrite settings saved in the meantime. The versions without
 * "async" in their names drive the same coroutines to their end on the calling thread.
 */
#include "gateway/cloud.h"

#include <string>

#include "gateway/host_check.h"
#include "json/record.h"
#include "lib/async.h"

namespace lumidra::gateway {
namespace {

// The gateway's replies. Unlike the cached records in "config.json", only the
// camelCase keys are read here.
struct CapOps {
  // None of these fields is marked required in the table below, so the false given here is what a
  // flag missing from the reply comes out as.
  bool model3d = false;
  bool brain_prompt = false;
  bool vision_describe = false;
  bool image_generate = false;
  bool standards_assistant = false;
  bool multimodal_prompt_author = false;
  bool dynamic_video_billing = false;
};

// The pointer argument is never read; its type alone selects this overload among the json_table
// functions. The table is a function static, built on the first call and shared by later ones.
const json::Table<CapOps>& json_table(const CapOps*) {
  static const json::Table<CapOps> table("CapOps", {
      json::field<&CapOps::model3d>("model3d"),
      json::field<&CapOps::brain_prompt>("brainPrompt"),
      json::field<&CapOps::vision_describe>("visionDescribe"),
      json::field<&CapOps::image_generate>("imageGenerate"),
      json::field<&CapOps::standards_assistant>("standardsAssistant"),
      json::field<&CapOps::multimodal_prompt_author>("multimodalPromptAuthor"),
      json::field<&CapOps::dynamic_video_billing>("dynamicVideoBilling"),
  });
  return table;
}

struct CapResp {
  CapOps operations;
};

const json::Table<CapResp>& json_table(const CapResp*) {
  // Required, so a reply without "operations" fails to decode instead of passing for one that
  // turns all capabilities off.
  static const json::Table<CapResp> table("CapResp", {
      json::field<&CapResp::operations>("operations").required(),
  });
  return table;
}

struct BalanceResp {
  std::int64_t balance_credits = 0;
};

const json::Table<BalanceResp>& json_table(const BalanceResp*) {
  // Required as well: a missing "balanceCredits" has to surface as an error, since the default of
  // 0 would look like an empty account.
  static const json::Table<BalanceResp> table("BalanceResp", {
      json::field<&BalanceResp::balance_credits>("balanceCredits").required(),
  });
  return table;
}

// Used both for a body that did not arrive whole and for one that does not parse, so the user sees
// the same text after the command's prefix in either case.
constexpr const char* kDecodeError = "error decoding response body";

// Both bounds count as success: 200 and 299 pass, while 302 is reported as a failed status.
bool is_success(int status) { return status >= 200 && status <= 299; }

// The steps every GET command shares once the credential and host are
// settled: client, hosted GET, status, whole body. Messages are the
// command's own: "{prefix_send}{error}", "{prefix_status}{code reason}".
struct GetOutcome {
  // Set only on success, with `message` then empty. Callers must test the optional and not the
  // text, because a successful reply may carry a body of zero length, which is still a value.
  std::optional<std::string> body;
  std::string message;
};

// `base` and `token` are taken by value and live in the coroutine's frame, but the views and
// `services` are not copied. Whatever they refer to must last until the coroutine ends; the
// callers here pass string literals and await at once.
lib::Async<GetOutcome> hosted_get_body(const GatewayServices& services, std::string base, std::string_view path,
                                       std::uint64_t timeout_s, std::string token, std::string_view send_prefix,
                                       std::string_view status_prefix, std::string_view decode_prefix) {
  auto client = build_http_client(timeout_s, services.net);
  // The only failure passed on without one of the three prefixes, since nothing has been sent yet.
  if (!client.ok()) co_return GetOutcome{std::nullopt, client.message()};
  SendResult sent = co_await hosted_get_async(*client, endpoint_url(base, path), std::move(token), success_body_only());
  if (!sent.ok()) co_return GetOutcome{std::nullopt, std::string(send_prefix) + sent.error().text()};
  const Response& response = sent.response();
  // Tested before the body state, so that a 503 is reported by its status whatever became of its
  // body.
  if (!is_success(response.status))
    co_return GetOutcome{std::nullopt, std::string(status_prefix) + status_text(response.status)};
  if (response.body_state != BodyState::kComplete)
    co_return GetOutcome{std::nullopt, std::string(decode_prefix) + kDecodeError};
  co_return GetOutcome{response.body, ""};
}

// Replaces one cached record of "config.json" under the configuration lock;
// the file is read again there, so other keys saved meanwhile survive.
template <class Apply>
Status store_in_config(config::SecretStore& store, std::string_view prefix, Apply apply) {
  // The guard is held to the end of the function, so load, change and save form one step. Letting
  // it go between the load and the save would allow another writer's change to be lost.
  const auto path = config::config_file_path();
  auto guard = config::config_lock().lock();
  if (!guard.ok()) return make_error(std::string(prefix) + guard.message());
  config::AppConfig fresh = config::load_app_config_from(store, path);
  apply(fresh);
  Status saved = config::save_app_config(store, path, fresh);
  if (!saved.ok()) return make_error(std::string(prefix) + saved.message());
  return ok_status();
}

}  // namespace

// `config` is a copy because the coroutine still reads its address after suspending. The
// credential is looked up first, so without one no name lookup or request is made.
lib::Async<Result<config::CloudCapabilities>> fetch_capabilities_async(const GatewayServices& services,
                                                                       config::AppConfig config) {
  auto token = stored_access_token(services.secrets);
  if (!token) co_return make_error(std::string(kMissingCredentialMessage));
  // Must come before the request below, which carries the access token: a refused host ends the
  // call here and never receives it.
  LUMIDRA_CO_CHECK(co_await check_public_https_host_async(config.backend_url, services.net));
  GetOutcome got = co_await hosted_get_body(services, config.backend_url, "/v1/capabilities", 10, *token,
                                            "获取云端能力失败：", "云端能力接口返回 HTTP ", "解析云端能力失败：");
  if (!got.body) co_return make_error(got.message);
  auto decoded = json::read_bytes<CapResp>(*got.body);
  // The decoder's own message is dropped in favour of the fixed text.
  if (!decoded.ok()) co_return make_error(std::string("解析云端能力失败：") + kDecodeError);
  const CapOps& ops = decoded->operations;
  // Copied field by field, so a new capability has to be added to CapOps, to its table and here;
  // if this step is missed the flag keeps its default without any error.
  config::CloudCapabilities caps;
  caps.model3d = ops.model3d;
  caps.brain_prompt = ops.brain_prompt;
  caps.vision_describe = ops.vision_describe;
  caps.image_generate = ops.image_generate;
  caps.standards_assistant = ops.standards_assistant;
  caps.multimodal_prompt_author = ops.multimodal_prompt_author;
  caps.dynamic_video_billing = ops.dynamic_video_billing;
  co_return caps;
}

Result<config::CloudCapabilities> fetch_capabilities(const GatewayServices& services,
                                                     const config::AppConfig& config) {
  return lib::run_here(fetch_capabilities_async(services, config));
}

lib::Async<Result<config::CloudCapabilities>> refresh_capabilities_async(const GatewayServices& services) {
  // Needed before the next line, which dereferences the store.
  if (!services.secrets) co_return make_error(std::string(kMissingCredentialMessage));
  const config::AppConfig cfg = gateway_config(*services.secrets);
  // A failure returns from here, before the store is touched, so the cached capabilities stay as
  // they were.
  LUMIDRA_CO_TRY(config::CloudCapabilities caps, co_await fetch_capabilities_async(services, cfg));
  // The configuration file is small: read and saved on the task's own thread.
  LUMIDRA_CO_CHECK(store_in_config(*services.secrets, "保存能力配置失败：",
                                   [&](config::AppConfig& fresh) { fresh.cloud_capabilities = caps; }));
  co_return caps;
}

Result<config::CloudCapabilities> refresh_capabilities(const GatewayServices& services) {
  return lib::run_here(refresh_capabilities_async(services));
}

lib::Async<Result<config::CloudCatalog>> refresh_catalog_async(const GatewayServices& services) {
  if (!services.secrets) co_return make_error(std::string(kMissingCredentialMessage));
  const config::AppConfig cfg = gateway_config(*services.secrets);
  auto token = stored_access_token(services.secrets);
  if (!token) co_return make_error(std::string(kMissingCredentialMessage));
  LUMIDRA_CO_CHECK(co_await check_public_https_host_async(cfg.backend_url, services.net));
  GetOutcome got = co_await hosted_get_body(services, cfg.backend_url, "/v1/catalog", 10, *token,
                                            "获取云端目录失败：", "云端目录接口返回 HTTP ", "解析云端目录失败：");
  // This return and the decode check below both precede the save, so a failed refresh leaves the
  // previously cached catalogue in place.
  if (!got.body) co_return make_error(got.message);
  auto catalog = config::read_cloud_catalog(*got.body);
  if (!catalog.ok()) co_return make_error(std::string("解析云端目录失败：") + kDecodeError);
  LUMIDRA_CO_CHECK(store_in_config(*services.secrets, "保存目录配置失败：",
                                   [&](config::AppConfig& fresh) { fresh.cloud_catalog = catalog.value(); }));
  // The save above took a copy of the catalogue, which is why it can be moved out here.
  co_return std::move(catalog).value();
}

Result<config::CloudCatalog> refresh_catalog(const GatewayServices& services) {
  return lib::run_here(refresh_catalog_async(services));
}

namespace {

// Returns the bare failure text; get_balance_async puts the common prefix in front. The time limit
// is 15 seconds against 10 for the other two requests.
lib::Async<Result<double>> fetch_balance(const GatewayServices& services) {
  if (!services.secrets) co_return make_error(std::string(kMissingCredentialMessage));
  const config::AppConfig cfg = gateway_config(*services.secrets);
  LUMIDRA_CO_CHECK(co_await check_gateway_host_async(cfg.backend_url, services.net));
  // Here the host check comes before the credential, unlike the other two.
  auto token = stored_access_token(services.secrets);
  if (!token) co_return make_error(std::string(kMissingCredentialMessage));
  GetOutcome got = co_await hosted_get_body(services, cfg.backend_url, "/v1/balance", 15, *token,
                                            "拉取服务端余额失败：", "拉取服务端余额返回 HTTP ", "解析服务端余额失败：");
  if (!got.body) co_return make_error(got.message);
  auto balance = json::read_bytes<BalanceResp>(*got.body);
  if (!balance.ok()) co_return make_error(std::string("解析服务端余额失败：") + kDecodeError);
  // A double holds whole numbers exactly up to 9,007,199,254,740,992 (2^53); a larger balance
  // would be rounded.
  co_return static_cast<double>(balance->balance_credits);
}

}  // namespace

lib::Async<Result<double>> get_balance_async(const GatewayServices& services) {
  auto result = co_await fetch_balance(services);
  // Prefixes add up: a 503 gives a message beginning "云端余额不可用：拉取服务端余额返回 HTTP 503".
  if (!result.ok()) co_return make_error("云端余额不可用：" + result.message());
  co_return result;
}

Result<double> get_balance(const GatewayServices& services) { return lib::run_here(get_balance_async(services)); }

}  // namespace lumidra::gateway
